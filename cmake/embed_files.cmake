# cmake -DENTRIES="/path=file|/path=file" -DOUT=<file.cpp> -P embed_files.cmake
# Writes a C++ source holding every file's bytes, looked up by site path.
string(REPLACE "|" ";" entries "${ENTRIES}")
set(arrays "")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} site)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${entry}" ${from} -1 file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "alignas(8) const unsigned char file${index}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${site}\", {reinterpret_cast<const char*>(file${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUT}.new" "// Generated from ui/ and the font package; do not edit.
#include \"server/embedded_files.hpp\"

namespace qa {
namespace {
${arrays}
const EmbeddedFile table[] = {
${table}};
}  // namespace

std::span<const EmbeddedFile> embeddedFiles() { return table; }
}  // namespace qa
")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
