# Changes to JUCE's module sources, made when the project is configured (the system's JUCE stays untouched).
#
# quillmere_patch_juce_modules(<patch file>...): each patch file names one file of a JUCE module and the changes
# to make in it:
#
#   # What it changes and why (comment lines before the first "@@").
#   @@ file <module>/<path inside the module>
#   @@ find
#   <text as it is in the file>
#   @@ replace
#   <text to put in its place>
#   @@ end
#   ... more find / replace / end blocks, applied in order
#
# Every find text must occur exactly once in the file, or the configure fails (and the patch needs looking at
# for the JUCE at hand). CMake reads a file's CR LF line ends (the system package's files have them) as LF: the
# texts are matched so, and the changed copy is written with the file's own line ends again.
#
# A patched module is compiled from a shadow of it in the build folder: the folders on the way to a patched file
# are real folders, every other entry in them is a link to the system's, and the patched files are the changed
# copies. The module's own .cpp files, which include their parts by paths relative to themselves, are then taken
# from the shadow, so every part comes from the system's JUCE but the patched ones.

# Splits `text` at the first `marker` into what comes before and after it; fails the configure, saying `problem`,
# when the marker is not there.
function(_quillmere_split_at text marker before after problem)
    string(FIND "${text}" "${marker}" at)
    if(at LESS 0)
        message(FATAL_ERROR "${problem}")
    endif()
    string(SUBSTRING "${text}" 0 ${at} head)
    string(LENGTH "${marker}" length)
    math(EXPR at "${at} + ${length}")
    string(SUBSTRING "${text}" ${at} -1 tail)
    set(${before} "${head}" PARENT_SCOPE)
    set(${after} "${tail}" PARENT_SCOPE)
endfunction()

# Reads a patch file: ${prefix}_FILE, ${prefix}_COUNT and ${prefix}_FIND_<i> / ${prefix}_REPLACE_<i> for i < COUNT.
function(_quillmere_read_juce_patch patch prefix)
    file(READ "${patch}" text)
    _quillmere_split_at("${text}" "\n@@ file " header text "JUCE patch ${patch}: no \"@@ file\" line")
    _quillmere_split_at("${text}" "\n" file text "JUCE patch ${patch}: nothing after its \"@@ file\" line")
    string(STRIP "${file}" file)
    set(count 0)
    while(TRUE)
        # (A "^" pattern would match again after each replacement: the blank lines are measured instead.)
        string(REGEX MATCH "^\n+" blank "${text}")
        string(LENGTH "${blank}" blank)
        string(SUBSTRING "${text}" ${blank} -1 text)
        if(text STREQUAL "")
            break()
        endif()
        set(problem "JUCE patch ${patch}: block ${count} is not \"@@ find\", text, \"@@ replace\", text, \"@@ end\"")
        _quillmere_split_at("${text}" "@@ find\n" nothing text "${problem}")
        _quillmere_split_at("${text}" "\n@@ replace\n" find text "${problem}")
        # The replacement may be empty: "@@ end" then follows "@@ replace" at once.
        _quillmere_split_at("\n${text}" "\n@@ end" replace text "${problem}")
        if(NOT nothing STREQUAL "" OR find STREQUAL "")
            message(FATAL_ERROR "${problem}")
        endif()
        if(NOT replace STREQUAL "")
            string(SUBSTRING "${replace}" 1 -1 replace)
        endif()
        set(${prefix}_FIND_${count} "${find}" PARENT_SCOPE)
        set(${prefix}_REPLACE_${count} "${replace}" PARENT_SCOPE)
        math(EXPR count "${count} + 1")
    endwhile()
    if(count EQUAL 0)
        message(FATAL_ERROR "JUCE patch ${patch}: no \"@@ find\" block")
    endif()
    set(${prefix}_FILE "${file}" PARENT_SCOPE)
    set(${prefix}_COUNT ${count} PARENT_SCOPE)
endfunction()

# Makes `link` a symbolic link to `target`, replacing whatever is there.
function(_quillmere_juce_shadow_link target link)
    if(IS_SYMLINK "${link}")
        file(READ_SYMLINK "${link}" current)
        if(current STREQUAL target)
            return()
        endif()
        file(REMOVE "${link}")
    elseif(EXISTS "${link}")
        file(REMOVE_RECURSE "${link}")
    endif()
    file(CREATE_LINK "${target}" "${link}" SYMBOLIC)
endfunction()

# A real folder at `path`: a link left there by an earlier configure is removed first, so that nothing written
# into the shadow can reach the system's files through it.
function(_quillmere_juce_shadow_folder path)
    if(IS_SYMLINK "${path}" OR (EXISTS "${path}" AND NOT IS_DIRECTORY "${path}"))
        file(REMOVE "${path}")
    endif()
    file(MAKE_DIRECTORY "${path}")
endfunction()

function(quillmere_patch_juce_modules)
    set(shadow "${CMAKE_BINARY_DIR}/juce-patched")
    set(modules)
    foreach(patch IN LISTS ARGN)
        set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${patch}")
        _quillmere_read_juce_patch("${patch}" p)
        string(FIND "${p_FILE}" "/" slash)
        string(SUBSTRING "${p_FILE}" 0 ${slash} module)
        math(EXPR slash "${slash} + 1")
        string(SUBSTRING "${p_FILE}" ${slash} -1 part)
        if(slash EQUAL 0 OR NOT TARGET ${module})
            message(FATAL_ERROR "JUCE patch ${patch}: \"${p_FILE}\" is not a file of a JUCE module of this build")
        endif()
        get_target_property(base ${module} INTERFACE_JUCE_MODULE_PATH)
        set(original "${base}/${p_FILE}")
        if(NOT EXISTS "${original}")
            message(FATAL_ERROR "JUCE patch ${patch}: ${original} does not exist")
        endif()

        # A file that an earlier patch changed gets this one on top.
        string(MAKE_C_IDENTIFIER "${p_FILE}" key)
        if(NOT DEFINED patched_${key})
            set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${original}")
            file(READ "${original}" patched_${key})
            # CR LF throughout when the file is longer than what was read by one byte a line.
            file(SIZE "${original}" bytes)
            string(LENGTH "${patched_${key}}" length)
            string(REPLACE "\n" "" joined "${patched_${key}}")
            string(LENGTH "${joined}" joined)
            math(EXPR withCr "2 * ${length} - ${joined}")
            if(bytes EQUAL withCr)
                set(crlf_${key} TRUE)
            elseif(bytes EQUAL length)
                set(crlf_${key} FALSE)
            else()
                message(FATAL_ERROR "JUCE patch ${patch}: ${original} mixes line ends")
            endif()
            list(APPEND modules ${module})
            list(APPEND parts_${module} "${part}")
        endif()
        set(source "${patched_${key}}")

        math(EXPR last "${p_COUNT} - 1")
        foreach(i RANGE ${last})
            set(find "${p_FIND_${i}}")
            set(replace "${p_REPLACE_${i}}")
            _quillmere_split_at("${source}" "${find}" head tail
                "JUCE patch ${patch}: the text of block ${i} is not in ${original}:\n${find}")
            string(FIND "${tail}" "${find}" again)
            if(again GREATER_EQUAL 0)
                message(FATAL_ERROR "JUCE patch ${patch}: the text of block ${i} is in ${original} more than once")
            endif()
            set(source "${head}${replace}${tail}")
        endforeach()
        set(patched_${key} "${source}")
        message(STATUS "JUCE patched: ${p_FILE} (${patch})")
    endforeach()
    list(REMOVE_DUPLICATES modules)

    foreach(module IN LISTS modules)
        get_target_property(base ${module} INTERFACE_JUCE_MODULE_PATH)
        # The shadow's real folders: the module's own and those on the way to each patched file.
        set(folders ".")
        foreach(part IN LISTS parts_${module})
            get_filename_component(folder "${part}" DIRECTORY)
            while(folder)
                list(APPEND folders "${folder}")
                get_filename_component(folder "${folder}" DIRECTORY)
            endwhile()
        endforeach()
        list(REMOVE_DUPLICATES folders)
        foreach(folder IN LISTS folders)
            if(folder STREQUAL ".")
                set(from "${base}/${module}")
                set(to "${shadow}/${module}")
                set(prefix "")
            else()
                set(from "${base}/${module}/${folder}")
                set(to "${shadow}/${module}/${folder}")
                set(prefix "${folder}/")
            endif()
            _quillmere_juce_shadow_folder("${to}")
            file(GLOB entries LIST_DIRECTORIES true RELATIVE "${from}" "${from}/*")
            foreach(entry IN LISTS entries)
                set(inside "${prefix}${entry}")
                if(NOT inside IN_LIST folders AND NOT inside IN_LIST parts_${module})
                    _quillmere_juce_shadow_link("${from}/${entry}" "${to}/${entry}")
                endif()
            endforeach()
        endforeach()
        # The changed copies, rewritten only when they change (a rewrite recompiles the module).
        foreach(part IN LISTS parts_${module})
            string(MAKE_C_IDENTIFIER "${module}/${part}" key)
            set(copy "${shadow}/${module}/${part}")
            if(IS_SYMLINK "${copy}")
                file(REMOVE "${copy}")
            endif()
            set(text "${patched_${key}}")
            if(crlf_${key})
                string(REPLACE "\n" "\r\n" text "${text}")
            endif()
            file(WRITE "${copy}.new" "${text}")
            file(COPY_FILE "${copy}.new" "${copy}" ONLY_IF_DIFFERENT)
            file(REMOVE "${copy}.new")
        endforeach()

        # The module's sources compile from the shadow.
        get_target_property(sources ${module} INTERFACE_SOURCES)
        set(moved)
        set(count 0)
        foreach(source IN LISTS sources)
            string(FIND "${source}" "${base}/${module}/" at)
            if(at EQUAL 0)
                string(LENGTH "${base}/${module}/" length)
                string(SUBSTRING "${source}" ${length} -1 inside)
                set(source "${shadow}/${module}/${inside}")
                math(EXPR count "${count} + 1")
            endif()
            list(APPEND moved "${source}")
        endforeach()
        if(count EQUAL 0)
            message(FATAL_ERROR "JUCE patches: the sources of ${module} are not under ${base}/${module}: ${sources}")
        endif()
        set_property(TARGET ${module} PROPERTY INTERFACE_SOURCES "${moved}")
    endforeach()
endfunction()
