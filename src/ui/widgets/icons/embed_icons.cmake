# Writes the icon table source: for each line of LIST (name, then lucide/<file> or own/<file>), the SVG
# document reduced to one line, its colour made pure white so that a tint draws the icon in any colour.
# Run as: cmake -DLIST=... -DLUCIDE=<icons folder> -DOWN=<our folder> -DOUT=<file> -P embed_icons.cmake
file(STRINGS ${LIST} lines REGEX "^[a-z]")
set(names "")
set(svgs "")
set(count 0)
foreach(line IN LISTS lines)
  string(REGEX MATCH "^([^ ]+) (lucide|own)/(.+)$" ok "${line}")
  if(NOT ok)
    message(FATAL_ERROR "icons: cannot read the line '${line}'")
  endif()
  set(name ${CMAKE_MATCH_1})
  if(CMAKE_MATCH_2 STREQUAL "lucide")
    set(path ${LUCIDE}/${CMAKE_MATCH_3})
  else()
    set(path ${OWN}/${CMAKE_MATCH_3})
  endif()
  file(READ ${path} svg)
  string(REGEX REPLACE "<!--[^>]*-->" "" svg "${svg}")
  string(REGEX REPLACE "[ \t\r\n]+class=\"[^\"]*\"" "" svg "${svg}")
  string(REPLACE "currentColor" "#ffffff" svg "${svg}")
  string(REGEX REPLACE "[ \t\r\n]+" " " svg "${svg}")
  string(REPLACE " />" "/>" svg "${svg}")
  string(REPLACE " >" ">" svg "${svg}")
  string(REPLACE "> <" "><" svg "${svg}")
  string(STRIP "${svg}" svg)
  string(FIND "${svg}" ")svg\"" bad)
  if(NOT bad EQUAL -1)
    message(FATAL_ERROR "icons: ${path} cannot be embedded")
  endif()
  string(APPEND names "    \"${name}\",\n")
  string(APPEND svgs "    R\"svg(${svg})svg\",\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from icons.txt: the built-in icons' names and SVG documents, in the order of theme::Icon.
#include <array>
#include <cstddef>
#include <string_view>

namespace velmora::theme::icon_table {

extern const std::array<std::string_view, ${count}> kNames;
extern const std::array<std::string_view, ${count}> kSvgs;

const std::array<std::string_view, ${count}> kNames{
${names}};

const std::array<std::string_view, ${count}> kSvgs{
${svgs}};

}  // namespace velmora::theme::icon_table
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
