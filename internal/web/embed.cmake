# Writes OUT: a C++ file holding the files NAMES of DIR, and the files of VENDOR (entries
# "served/name=path"), as byte arrays, served by staticFiles(), and the hash of them all, given by
# staticBuild().
set(body "")
set(sums "")
set(table "")
set(i 0)
set(entries "")
foreach(name IN LISTS NAMES)
  list(APPEND entries "${name}=${DIR}/${name}")
endforeach()
list(APPEND entries ${VENDOR})
foreach(entry IN LISTS entries)
  string(REGEX MATCH "^[^=]*" name "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" path "${entry}")
  file(READ ${path} hex HEX)
  file(SHA256 ${path} sum)
  string(APPEND sums "${name}=${sum}\n")
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # A trailing NUL keeps empty files legal as arrays; the size excludes it.
  string(APPEND body "const char f${i}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${name}\", std::string_view(f${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
# Names and contents both count: a renamed file is a new build too.
string(SHA256 build "${sums}")
string(SUBSTRING "${build}" 0 32 build)
file(WRITE ${OUT} "// Generated from internal/web/static by embed.cmake; do not edit.
#include \"internal/web/internal.h\"

namespace tarn::web {
namespace {
${body}
const platform::EmbeddedFile files[] = {
${table}};
}  // namespace

std::span<const platform::EmbeddedFile> staticFiles() { return files; }

std::string_view staticBuild() { return \"${build}\"; }

}  // namespace tarn::web
")
