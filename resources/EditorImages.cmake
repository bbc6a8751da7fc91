# The four transport button images, drawn at build time and embedded as the target quillmere_editor_images.
# Included from editor/CMakeLists.txt so that the generated PNGs and the binary data share one directory scope.
add_executable(quillmere_transport_image_maker ${CMAKE_SOURCE_DIR}/resources/TransportImageMaker.cpp)
target_link_libraries(quillmere_transport_image_maker PRIVATE quillmere_juce)

set(QUILLMERE_EDITOR_IMAGE_DIR ${CMAKE_CURRENT_BINARY_DIR}/transport_images)
set(QUILLMERE_EDITOR_IMAGES
    ${QUILLMERE_EDITOR_IMAGE_DIR}/play_on.png
    ${QUILLMERE_EDITOR_IMAGE_DIR}/play_off.png
    ${QUILLMERE_EDITOR_IMAGE_DIR}/stop_on.png
    ${QUILLMERE_EDITOR_IMAGE_DIR}/stop_off.png)
add_custom_command(OUTPUT ${QUILLMERE_EDITOR_IMAGES}
    COMMAND quillmere_transport_image_maker ${QUILLMERE_EDITOR_IMAGE_DIR}
    DEPENDS quillmere_transport_image_maker
    COMMENT "Drawing the transport button images"
    VERBATIM)

juce_add_binary_data(quillmere_editor_images
    HEADER_NAME QuillmereEditorImages.h
    NAMESPACE QuillmereEditorImages
    SOURCES ${QUILLMERE_EDITOR_IMAGES})
set_target_properties(quillmere_editor_images PROPERTIES POSITION_INDEPENDENT_CODE TRUE)
target_link_libraries(quillmere_core PUBLIC quillmere_editor_images)
