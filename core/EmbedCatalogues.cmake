# Writes a C++ source that holds the text of the program's translation catalogues, so that the
# program carries a copy of them. Run as: cmake -DOUT=<file.cpp> -DDIR=<folder> -DNAME=<base>
# -DCODES=cs,de,es -P EmbedCatalogues.cmake
string(REPLACE "," ";" CODES "${CODES}")
set(body "// Generated from ${DIR} at build time; edit the catalogues, not this file.\n")
string(APPEND body "#include <cstddef>\n\nstruct TBuiltInCatalogue {\n    const char* ResourceName;\n")
string(APPEND body "    const unsigned char* Data;\n    std::size_t Size;\n};\n\n")
set(entries "")
foreach(code IN LISTS CODES)
    set(file "${DIR}/${NAME}.${code}.po")
    string(TOUPPER "${code}" upper)
    if(EXISTS "${file}")
        file(READ "${file}" hex HEX)
        string(LENGTH "${hex}" hexLength)
        math(EXPR size "${hexLength} / 2")
        string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
        # Some compilers dislike one line of hundreds of kilobytes.
        string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
        string(APPEND body "static const unsigned char kPo_${upper}[] = {\n${bytes}0x00};\n")
        string(APPEND entries "    {\"PO_${upper}\", kPo_${upper}, ${size}},\n")
    endif()
endforeach()
string(APPEND body "\nextern const TBuiltInCatalogue kBuiltInCatalogues[] = {\n${entries}    {nullptr, nullptr, 0}};\n")
file(WRITE "${OUT}" "${body}")
