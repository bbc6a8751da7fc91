# The four transport button images, embedded as the target quillmere_editor_images.
# The PNGs are drawn by TransportImageMaker.cpp; build the target quillmere_redraw_transport_images to draw
# them again into resources/transport/ after a change of the drawing.
add_executable(quillmere_transport_image_maker EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/resources/TransportImageMaker.cpp)
target_link_libraries(quillmere_transport_image_maker PRIVATE quillmere_juce)
add_custom_target(quillmere_redraw_transport_images
    COMMAND quillmere_transport_image_maker ${CMAKE_SOURCE_DIR}/resources/transport
    COMMENT "Drawing the transport button images"
    VERBATIM)

juce_add_binary_data(quillmere_editor_images
    HEADER_NAME QuillmereEditorImages.h
    NAMESPACE QuillmereEditorImages
    SOURCES
        ${CMAKE_SOURCE_DIR}/resources/transport/play_on.png
        ${CMAKE_SOURCE_DIR}/resources/transport/play_off.png
        ${CMAKE_SOURCE_DIR}/resources/transport/stop_on.png
        ${CMAKE_SOURCE_DIR}/resources/transport/stop_off.png)
set_target_properties(quillmere_editor_images PROPERTIES POSITION_INDEPENDENT_CODE TRUE)
target_link_libraries(quillmere_core PUBLIC quillmere_editor_images)
