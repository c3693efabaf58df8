# Writes a C++ source that holds the bytes of the dashboard files, so the
# program serves its page without reading anything from disk.
#
# Run at build time as a script:
#   cmake -DWEB_DIR=<dir> -DWEB_FILES=<name>,<name>,... -DOUTPUT=<file.cpp> -P embed_web.cmake
# WEB_FILES are names relative to WEB_DIR; each is looked up by that name at
# run time. The content type follows from the extension.

foreach(var WEB_DIR WEB_FILES OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_web.cmake: ${var} is not set")
  endif()
endforeach()

string(REPLACE "," ";" names "${WEB_FILES}")

# 32 bytes (64 hex digits) per source line keeps the generated file readable.
string(REPEAT "[0-9a-f]" 64 line_of_hex)

set(data "")
set(table "")
set(index 0)
foreach(name IN LISTS names)
  set(path "${WEB_DIR}/${name}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "embed_web.cmake: ${path} does not exist")
  endif()

  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.svg$")
    set(type "image/svg+xml")
  else()
    message(FATAL_ERROR "embed_web.cmake: no content type for ${name}")
  endif()

  file(READ "${path}" hex HEX)
  # Every byte becomes a \xHH escape: an escape is always followed by another
  # escape or the closing quote, so no following character can extend it.
  string(REGEX REPLACE "(${line_of_hex})" "\\1\"\n    \"" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" literal "${hex}")

  string(APPEND data "// ${name}\nconstexpr char kFile${index}[] =\n    \"${literal}\";\n\n")
  string(APPEND table "      {\"${name}\", \"${type}\", {kFile${index}, sizeof(kFile${index}) - 1}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}" "// Generated at build time by cmake/embed_web.cmake from web/; do not edit.
#include \"webassets/embedded_files.hpp\"

namespace rozi::webassets {

namespace {

${data}}  // namespace

std::span<const WebFile> EmbeddedFiles() {
  static constexpr WebFile kFiles[] = {
${table}  };
  return kFiles;
}

}  // namespace rozi::webassets
")
