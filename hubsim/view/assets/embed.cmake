# Writes the view's page (the files of this folder) into a header of string constants, so that
# the program serves it from memory and needs no files at run time:
#   cmake -DOUTPUT=view_assets.h -P embed.cmake
# Each file becomes hubsim::view::assets::NAME (its name with "." as "_"), a raw string literal.
set(assets index.html view.js view.css)
set(delimiter "hubsim_view")
set(text "// Made by hubsim/view/assets/embed.cmake from the files of hubsim/view/assets; do not edit.\n")
string(APPEND text "#pragma once\n\n#include <string_view>\n\nnamespace hubsim::view::assets {\n")
foreach(asset IN LISTS assets)
  file(READ "${CMAKE_CURRENT_LIST_DIR}/${asset}" content)
  string(FIND "${content}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${asset} holds the raw string's end )${delimiter}\"")
  endif()
  string(MAKE_C_IDENTIFIER "${asset}" name)
  string(APPEND text "\ninline constexpr std::string_view ${name} = R\"${delimiter}(${content})${delimiter}\";\n")
endforeach()
string(APPEND text "\n}  // namespace hubsim::view::assets\n")
# Put in place only when it changed, so that what includes it is not compiled again for nothing.
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
