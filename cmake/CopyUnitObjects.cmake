# Copies the object files of the named units (OBJECTS and UNITS are ;-lists) into DEST.
file(MAKE_DIRECTORY "${DEST}")
foreach(obj IN LISTS OBJECTS)
    get_filename_component(name "${obj}" NAME)
    string(REGEX REPLACE "\\.cpp\\.o$" "" unit "${name}")
    if(unit IN_LIST UNITS)
        file(COPY_FILE "${obj}" "${DEST}/${unit}.o" ONLY_IF_DIFFERENT)
    endif()
endforeach()
