# embed_web.cmake -- turns the files of the chat page (web/, sub-folders included) into
# a C++ source, so the program carries them and needs no files beside it. Run as a
# script at build time:
#   cmake -DDIR=<web folder> -DOUT=<generated .cpp> -DMAX_UPLOAD=<bytes> -P embed_web.cmake
# Each file becomes a string literal of \xNN escapes (binary files included), with its
# route ("/app/" and its path in web/) and an entity tag made from its SHA-256. In
# JavaScript files "@TOVRAK_MAX_UPLOAD@" is replaced by the node's upload limit first
# (the tag is made from the result), so the page and the node share one number.
# Files and folders whose names begin with "." (editors' files) are left out.
file(GLOB_RECURSE files RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(body "")
set(table "")
set(i 0)
foreach(name ${files})
  if(IS_DIRECTORY ${DIR}/${name} OR name MATCHES "(^|/)\\.")
    continue()
  endif()
  if(name MATCHES "\\.js$")
    file(READ ${DIR}/${name} text)
    string(REPLACE "@TOVRAK_MAX_UPLOAD@" "${MAX_UPLOAD}" text "${text}")
    string(HEX "${text}" hex)
    string(SHA256 sum "${text}")
  else()
    file(READ ${DIR}/${name} hex HEX)
    file(SHA256 ${DIR}/${name} sum)
  endif()
  string(SUBSTRING ${sum} 0 16 tag)
  string(APPEND body "constexpr char file${i}[] =")
  string(LENGTH "${hex}" left)
  set(pos 0)
  while(left GREATER 0)  # 48 bytes a line
    string(SUBSTRING "${hex}" ${pos} 96 piece)
    string(REGEX REPLACE "(..)" "\\\\x\\1" piece "${piece}")
    string(APPEND body "\n    \"${piece}\"")
    math(EXPR pos "${pos} + 96")
    math(EXPR left "${left} - 96")
  endwhile()
  if(pos EQUAL 0)
    string(APPEND body " \"\"")
  endif()
  string(APPEND body ";\n")
  string(APPEND table "    {\"${name}\", \"/app/${name}\", std::string_view(file${i}, sizeof file${i} - 1), \"\\\"${tag}\\\"\"},\n")
  math(EXPR i "${i} + 1")
endforeach()

file(WRITE ${OUT} "// Generated from web/ by cmake/embed_web.cmake at build time; do not edit.
#include \"node.h\"

namespace {
${body}
constexpr WebFile files[] = {
${table}};
}  // namespace

const std::span<const WebFile> webFiles(files);
")
