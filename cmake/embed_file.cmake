# cmake -DINPUT=file -DOUTPUT=file.cc -DHEADER=dir/name.h -DFUNCTION=ns::name -P embed_file.cmake
# Writes a C++ source whose FUNCTION (declared in HEADER as `std::string_view FUNCTION()`) returns
# the bytes of INPUT, so a data file of the source tree is built into the library as it is.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 row)
string(REGEX REPLACE "(${row})" "\\1\n    " bytes "${bytes}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Made by cmake/embed_file.cmake from ${name} (${size} bytes) at build time.
#include \"${HEADER}\"

#include <string_view>

namespace {
constexpr unsigned char EMBEDDED[${size}] = {
    ${bytes}};
}  // namespace

std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(EMBEDDED), sizeof EMBEDDED}; }
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
