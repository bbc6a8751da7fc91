# JUCE's modules, compiled once into one static library for every target of the project.
# Two faults of JUCE 7.0.5 that the rack reaches are mended in copies of their files (see the patches).
include(${CMAKE_CURRENT_LIST_DIR}/JucePatches.cmake)
quillmere_patch_juce_modules(
    ${CMAKE_CURRENT_LIST_DIR}/juce-patches/xembed-resize-message.txt
    ${CMAKE_CURRENT_LIST_DIR}/juce-patches/vst3-run-loop-lifetime.txt)

add_library(quillmere_juce STATIC)
target_link_libraries(quillmere_juce
    PRIVATE
        juce::juce_audio_utils
        juce::juce_audio_processors
        juce::juce_audio_formats
        juce::juce_audio_devices
        juce::juce_gui_extra
        juce::juce_dsp
    PUBLIC
        juce::juce_recommended_config_flags
        juce::juce_recommended_lto_flags)

target_compile_definitions(quillmere_juce
    PUBLIC
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=0
        JUCE_USE_FLAC=0
        JUCE_USE_OGGVORBIS=0
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_VST3_CAN_REPLACE_VST2=0
        JUCE_PLUGINHOST_VST3=1
        JUCE_PLUGINHOST_LADSPA=0
        JUCE_MODAL_LOOPS_PERMITTED=1
        JUCE_SILENCE_XCODE_15_LINKER_WARNING=1
        # JACK (and PipeWire's JACK) in the audio settings on Linux. JUCE loads libjack when it scans for
        # devices, so the plug-in still loads on a machine without it.
        JUCE_JACK=1
        "JUCE_JACK_CLIENT_NAME=\"Quillmere Studio\""
    INTERFACE
        $<TARGET_PROPERTY:quillmere_juce,COMPILE_DEFINITIONS>)

target_include_directories(quillmere_juce
    PRIVATE
        ${JACK_INCLUDE_DIRS}
    INTERFACE
        $<TARGET_PROPERTY:quillmere_juce,INCLUDE_DIRECTORIES>)

# Line tables are enough for JUCE's own frames; full debug info of every module was copied
# into each of the many test executables and filled the disk.
target_compile_options(quillmere_juce PRIVATE $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)

set_target_properties(quillmere_juce PROPERTIES
    POSITION_INDEPENDENT_CODE TRUE
    VISIBILITY_INLINES_HIDDEN TRUE
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden)

# JUCE's graphics need these system libraries wherever it links.
target_link_libraries(quillmere_juce INTERFACE juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
