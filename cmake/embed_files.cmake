# cmake -DENTRIES="/path=file|/path=file" -DOUT=<file.cpp> -P embed_files.cmake
# Writes a C++ source holding every file's bytes, looked up by site path.

# Content types by extension. Scripts must carry a script type: the page loads
# them as modules, which a browser refuses under any other type.
function(content_type site out)
  string(REGEX MATCH "\\.[^./]+$" ext "${site}")
  string(TOLOWER "${ext}" ext)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".woff2")
    set(type "font/woff2")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  elseif(ext STREQUAL ".ico")
    set(type "image/x-icon")
  else()
    message(FATAL_ERROR "${site}: no content type is known for this kind of file; add one in embed_files.cmake")
  endif()
  set(${out} "${type}" PARENT_SCOPE)
endfunction()

# The bytes as the body of a C++ array.
function(array_text hex out)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

# A strong validator: the first 64 bits of the SHA-256 of the bytes' hex text,
# quoted as an entity tag (escaped for a C++ string).
function(entity_tag hex out)
  string(SHA256 sum "${hex}")
  string(SUBSTRING "${sum}" 0 16 sum)
  set(${out} "\\\"${sum}\\\"" PARENT_SCOPE)
endfunction()

string(REPLACE "|" ";" entries "${ENTRIES}")
# Ninja makes an output's folder before the step; other generators do not.
get_filename_component(out_dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")
set(arrays "")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} site)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${entry}" ${from} -1 file)
  content_type("${site}" type)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  array_text("${hex}" bytes)
  entity_tag("${hex}" etag)
  string(APPEND arrays "alignas(8) const unsigned char file${index}[] = {${bytes}0};\n")

  # The gzip form, for browsers that take it. Kept only when it saves a tenth
  # or more: fonts (woff2) are compressed already and would only grow.
  file(ARCHIVE_CREATE OUTPUT "${OUT}.gz" PATHS "${file}" FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
  file(READ "${OUT}.gz" gzhex HEX)
  file(REMOVE "${OUT}.gz")
  # The header's time stamp (bytes 4 to 7) is the time of the build; zero
  # means none, and keeps the bytes and their validator the same from build
  # to build.
  string(SUBSTRING "${gzhex}" 0 8 gzstart)
  string(SUBSTRING "${gzhex}" 16 -1 gzrest)
  set(gzhex "${gzstart}00000000${gzrest}")
  string(LENGTH "${gzhex}" gzhexlen)
  math(EXPR gzsize "${gzhexlen} / 2")
  math(EXPR gzsize10 "${gzsize} * 10")
  math(EXPR size9 "${size} * 9")
  if(gzsize GREATER 0 AND gzsize10 LESS_EQUAL size9)
    array_text("${gzhex}" gzbytes)
    entity_tag("${gzhex}" gzetag)
    string(APPEND arrays "alignas(8) const unsigned char gzip${index}[] = {${gzbytes}0};\n")
    set(gzview "{reinterpret_cast<const char*>(gzip${index}), ${gzsize}}")
  else()
    set(gzetag "")
    set(gzview "{}")
  endif()
  string(APPEND table "    {\"${site}\", \"${type}\", {reinterpret_cast<const char*>(file${index}), ${size}}, \"${etag}\",\n")
  string(APPEND table "     ${gzview}, \"${gzetag}\"},\n")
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
