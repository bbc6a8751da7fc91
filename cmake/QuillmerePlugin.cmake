# The plug-in: one juce_add_plugin gives the VST3 bundle and the Standalone.
juce_add_plugin(QuillmereStudio
    PRODUCT_NAME "Quillmere Studio"
    COMPANY_NAME "Kestrow Music"
    VERSION 0.1.0
    BUNDLE_ID com.kestrowmusic.quillmerestudio
    PLUGIN_MANUFACTURER_CODE Kstw
    PLUGIN_CODE Qlms
    FORMATS VST3 Standalone
    IS_SYNTH FALSE
    NEEDS_MIDI_INPUT TRUE
    NEEDS_MIDI_OUTPUT TRUE
    IS_MIDI_EFFECT FALSE
    EDITOR_WANTS_KEYBOARD_FOCUS TRUE
    VST3_CATEGORIES Fx
    COPY_PLUGIN_AFTER_BUILD FALSE)

target_compile_definitions(QuillmereStudio PUBLIC JUCE_VST3_CAN_REPLACE_VST2=0)
target_link_libraries(QuillmereStudio PRIVATE quillmere_core)

# The standalone app hands its device manager to the processor through a small hook, and brings its own
# application class (where its settings live, and its input live from the first start).
target_sources(QuillmereStudio_Standalone PRIVATE engine/StandaloneGlue.cpp engine/StandaloneApp.cpp)
target_compile_definitions(QuillmereStudio_Standalone PRIVATE JUCE_USE_CUSTOM_PLUGIN_STANDALONE_APP=1)

# Generator expressions for the tests: the bundle's library and the standalone executable.
set(QUILLMERE_VST3_SO "$<TARGET_FILE:QuillmereStudio_VST3>" CACHE INTERNAL "")
set(QUILLMERE_STANDALONE_EXE "$<TARGET_FILE:QuillmereStudio_Standalone>" CACHE INTERNAL "")

# The named units are also delivered as object files of the same build, beside the bundle.
add_custom_command(TARGET QuillmereStudio_VST3 POST_BUILD
    COMMAND ${CMAKE_COMMAND} "-DOBJECTS=$<TARGET_OBJECTS:quillmere_core>" "-DUNITS=${QUILLMERE_DELIVERED_UNITS}"
            "-DDEST=$<TARGET_FILE_DIR:QuillmereStudio_VST3>/../../../unit-objects" -P ${CMAKE_SOURCE_DIR}/cmake/CopyUnitObjects.cmake
    VERBATIM)
