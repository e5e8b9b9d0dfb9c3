# Writes OUT, a C++ file that holds the bytes of every file in FILES (given
# with "|" separators, all under ROOT) for the site's compiled-in pages and
# assets. Each file is named by its path under ROOT ("hero/poster.jpg").
set(body "// Generated from static/ at build time; edit the files there.\n#include \"relay/site/static_files.hpp\"\n\nnamespace vask::relay {\nnamespace {\n")
string(REPLACE "|" ";" FILES "${FILES}")
# A list splits at ";", so the charset of the text types is added below.
set(types
    ".html=text/html" ".js=text/javascript" ".css=text/css" ".txt=text/plain" ".md=text/markdown" ".xml=application/xml"
    ".json=application/json" ".svg=image/svg+xml" ".png=image/png" ".jpg=image/jpeg" ".jpeg=image/jpeg"
    ".webp=image/webp" ".ico=image/x-icon" ".gif=image/gif" ".mp4=video/mp4" ".webm=video/webm"
    ".woff2=font/woff2" ".webmanifest=application/manifest+json")
list(SORT FILES)
set(table "")
set(index 0)
foreach(path ${FILES})
  file(RELATIVE_PATH name ${ROOT} ${path})
  get_filename_component(ext ${path} LAST_EXT)
  string(TOLOWER "${ext}" ext)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "constexpr char kFile${index}[] = {${bytes} 0};\n")
  set(type "application/octet-stream")
  foreach(pair ${types})
    string(FIND "${pair}" "=" eq)
    string(SUBSTRING "${pair}" 0 ${eq} known)
    if(known STREQUAL ext)
      math(EXPR from "${eq} + 1")
      string(SUBSTRING "${pair}" ${from} -1 type)
    endif()
  endforeach()
  if(ext MATCHES "^\\.(html|js|css|txt|md|xml)$")
    string(APPEND type "; charset=utf-8")
  endif()
  string(APPEND table "    {\"${name}\", \"${type}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "\nconstexpr StaticFile kFiles[] = {\n${table}};\n\n}  // namespace\n\n")
string(APPEND body "std::span<const StaticFile> staticFiles() { return kFiles; }\n\n}  // namespace vask::relay\n")
file(WRITE ${OUT}.tmp "${body}")
# Only a real change rewrites the file, so unchanged assets rebuild nothing.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
