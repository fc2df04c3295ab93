# Writes a C++ source that holds the text of one program's translation catalogues, so that the
# program carries a copy of them. Run as: cmake -DOUT=<file.cpp> -DNAME=<catalogue name>
# -DFILES=<a.po,b.po,...> -P EmbedCatalogues.cmake. Every file must be <NAME>.<code>.po; it is
# stored as PO_<CODE>, and the source registers the table under NAME when the program starts
# (RegisterBuiltInCatalogues, core/uTranslate.h).
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" FILES "${FILES}")
set(body "// Generated from the translation catalogues at build time; edit them, not this file.\n")
string(APPEND body "#include \"uTranslate.h\"\n\nnamespace {\n\n")
set(entries "")
set(codes "")
foreach(file IN LISTS FILES)
    get_filename_component(base "${file}" NAME)
    if(NOT base MATCHES "^([A-Za-z0-9_]+)\\.([A-Za-z]+)\\.po$" OR NOT CMAKE_MATCH_1 STREQUAL NAME)
        message(FATAL_ERROR "${file} is not a catalogue ${NAME}.<code>.po")
    endif()
    string(TOUPPER "${CMAKE_MATCH_2}" code)
    if(code IN_LIST codes)
        message(FATAL_ERROR "two catalogues of ${NAME} for ${code}")
    endif()
    list(APPEND codes ${code})
    file(READ "${file}" hex HEX)
    string(LENGTH "${hex}" hexLength)
    math(EXPR size "${hexLength} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # Some compilers dislike one line of hundreds of kilobytes.
    string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
    string(APPEND body "const unsigned char kPO_${code}[] = {\n${bytes}0x00};\n")
    string(APPEND entries "    {\"PO_${code}\", kPO_${code}, ${size}},\n")
endforeach()
string(APPEND body "\nconst TBuiltInCatalogue kCatalogues[] = {\n${entries}    {nullptr, nullptr, 0}};\n")
string(APPEND body "[[maybe_unused]] const bool kRegistered = RegisterBuiltInCatalogues(\"${NAME}\", kCatalogues);\n")
string(APPEND body "\n} // namespace\n")
file(WRITE "${OUT}" "${body}")
