# The translation catalogues that each program carries (core/uTranslate.h).

set(ZORV_EMBED_CATALOGUES ${CMAKE_CURRENT_LIST_DIR}/../core/EmbedCatalogues.cmake)
set(ZORV_CHECK_TRANSLATIONS ${CMAKE_CURRENT_LIST_DIR}/../scripts/check-translations)

# zorv_catalogue_library(<target> NAME <name> FILES <name>.<code>.po...)
# An object library holding the catalogues as the built-in copies PO_<CODE> of the catalogue
# <name>; the program that links it carries them, and so a program links one such library.
function(zorv_catalogue_library target)
    cmake_parse_arguments(ARG "" "NAME" "FILES" ${ARGN})
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
    list(JOIN ARG_FILES "," files)
    add_custom_command(
        OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAME=${ARG_NAME} -DFILES=${files} -P ${ZORV_EMBED_CATALOGUES}
        DEPENDS ${ARG_FILES} ${ZORV_EMBED_CATALOGUES}
        COMMENT "Embedding the ${ARG_NAME} translation catalogues"
        VERBATIM)
    add_library(${target} OBJECT ${out})
    target_link_libraries(${target} PUBLIC zorv_core)
endfunction()

# zorv_linked_sources(<var> <target>)
# The files of the tree that go into <target>: its own sources and those of every library of the
# tree that it links, directly or through another, with the headers of their folders.
function(zorv_linked_sources var target)
    set(seen "")
    set(todo ${target})
    set(files "")
    set(folders "")
    while(todo)
        list(POP_FRONT todo t)
        get_target_property(aliased ${t} ALIASED_TARGET)
        if(aliased)
            set(t ${aliased})
        endif()
        if(t IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${t})
        get_target_property(imported ${t} IMPORTED)
        if(imported)
            continue()
        endif()
        get_target_property(dir ${t} SOURCE_DIR)
        get_target_property(srcs ${t} SOURCES)
        foreach(s IN LISTS srcs)
            if(s MATCHES "\\$<")
                continue()
            endif()
            cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} NORMALIZE)
            cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${s} inTree)
            if(inTree AND EXISTS ${s})
                list(APPEND files ${s})
                cmake_path(GET s PARENT_PATH folder)
                list(APPEND folders ${folder})
            endif()
        endforeach()
        foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
            get_target_property(libs ${t} ${property})
            foreach(l IN LISTS libs)
                string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
                if(TARGET ${l})
                    list(APPEND todo ${l})
                endif()
            endforeach()
        endforeach()
    endwhile()
    list(REMOVE_DUPLICATES folders)
    foreach(folder IN LISTS folders)
        file(GLOB headers CONFIGURE_DEPENDS ${folder}/*.h ${folder}/*.hpp ${folder}/*.inl)
        list(APPEND files ${headers})
    endforeach()
    list(REMOVE_DUPLICATES files)
    list(SORT files)
    set(${var} ${files} PARENT_SCOPE)
endfunction()

# zorv_program_catalogue(<program> FROM <name>.<code>.po...)
# Gives <program> a catalogue of its own, <program>.<code>.po, made at build time from the
# hand-kept catalogues FROM: their header and every entry whose text stands as a string literal
# in the files that go into <program> (zorv_linked_sources). A text is translated once, in the
# hand-kept catalogue, and serves every program that shows it; the program's file holds only its
# own texts and cannot drift from the source. The catalogues land in <build>/translations/
# beside the list of those files, <program>.sources, against which scripts/check-translations
# checks them. Call it once every library of the program has its links.
function(zorv_program_catalogue program)
    cmake_parse_arguments(ARG "" "" "FROM" ${ARGN})
    zorv_linked_sources(files ${program})
    set(dir ${PROJECT_BINARY_DIR}/translations)
    set(list ${dir}/${program}.sources)
    list(JOIN files "\n" content)
    set(old "")
    if(EXISTS ${list})
        file(READ ${list} old)
    endif()
    if(NOT old STREQUAL "${content}\n")
        file(WRITE ${list} "${content}\n")
    endif()
    set(outs "")
    foreach(po IN LISTS ARG_FROM)
        get_filename_component(base ${po} NAME)
        if(NOT base MATCHES "^[A-Za-z0-9_]+\\.([A-Za-z]+)\\.po$")
            message(FATAL_ERROR "${po} is not a catalogue <name>.<code>.po")
        endif()
        list(APPEND outs ${dir}/${program}.${CMAKE_MATCH_1}.po)
    endforeach()
    # The catalogues are rewritten only when their content changes: Ninja then sees them
    # unchanged (restat), so editing a source without a new text does not embed them again.
    add_custom_command(
        OUTPUT ${outs}
        COMMAND bash ${ZORV_CHECK_TRANSLATIONS} --write-catalogue ${program} --sources ${list} --out ${dir}
                ${ARG_FROM}
        DEPENDS ${ARG_FROM} ${files} ${list} ${ZORV_CHECK_TRANSLATIONS}
        COMMENT "${program}'s translation catalogues from its sources"
        VERBATIM)
    zorv_catalogue_library(zorv_catalogues_${program} NAME ${program} FILES ${outs})
    target_link_libraries(${program} PRIVATE zorv_catalogues_${program})
endfunction()
