# make_strings.cmake - turns the error-text source (errors.txt) into the C++
# string table that the library registers as its string resource.
# Run as: cmake -DINPUT=<errors.txt> -DOUTPUT=<fvmail32_strings.cpp> -P make_strings.cmake
# (optionally -DTABLE=<array name> -DCOUNT=<count name>; by default the names
# that the module start-up registers, FvLibraryStrings and FvLibraryStringCount).
#
# Input lines are "code name text", the text being the rest of the line
# (UTF-8); blank lines and lines starting with '#' are skipped. Codes must be
# unique. Texts are written as escaped C string literals.

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED INPUT OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "make_strings.cmake needs -DINPUT=<text source> and -DOUTPUT=<generated source>")
endif()

if(NOT DEFINED TABLE)
  set(TABLE FvLibraryStrings)
endif()
if(NOT DEFINED COUNT)
  set(COUNT FvLibraryStringCount)
endif()

file(READ "${INPUT}" content)

# CMake lists split at ';', group at square brackets and take a backslash
# before ';' as an escape; keep all three out of the way while the content is
# cut into lines, and put them back per line.
string(REPLACE "\r" "" content "${content}")
string(REPLACE "\\" "@FV_BACKSLASH@" content "${content}")
string(REPLACE ";" "@FV_SEMICOLON@" content "${content}")
string(REPLACE "[" "@FV_LBRACKET@" content "${content}")
string(REPLACE "]" "@FV_RBRACKET@" content "${content}")
string(REPLACE "\n" ";" lines "${content}")

# Escapes one text for a C string literal: backslash, double quote, tab, and
# '?' (so that no trigraph can form for an older compiler); any other control
# character is refused. Bytes of 0x80 and above (UTF-8) stay as
# they are: the generated source is UTF-8, like the texts.
function(fv_c_escape text out_var)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  string(REPLACE "?" "\\?" text "${text}")
  foreach(code RANGE 1 31)
    string(ASCII ${code} control)
    string(FIND "${text}" "${control}" position)
    if(position GREATER_EQUAL 0)
      message(FATAL_ERROR "${INPUT}: a text holds the control character ${code}: ${text}")
    endif()
  endforeach()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

set(entries "")
set(seen_codes "")
set(count 0)
set(line_number 0)
foreach(line IN LISTS lines)
  math(EXPR line_number "${line_number} + 1")
  string(STRIP "${line}" stripped)
  if(stripped STREQUAL "" OR stripped MATCHES "^#")
    continue()
  endif()
  if(NOT line MATCHES "^([0-9]+)[ \t]+([A-Z][A-Z0-9_]*)[ \t]+(.+)$")
    message(FATAL_ERROR "${INPUT}:${line_number}: expected 'code name text', got: ${line}")
  endif()
  set(code "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  set(text "${CMAKE_MATCH_3}")
  string(REGEX REPLACE "[ \t]+$" "" text "${text}")
  if(code IN_LIST seen_codes)
    message(FATAL_ERROR "${INPUT}:${line_number}: code ${code} appears twice")
  endif()
  list(APPEND seen_codes "${code}")

  string(REPLACE "@FV_SEMICOLON@" ";" text "${text}")
  string(REPLACE "@FV_LBRACKET@" "[" text "${text}")
  string(REPLACE "@FV_RBRACKET@" "]" text "${text}")
  string(REPLACE "@FV_BACKSLASH@" "\\" text "${text}")
  fv_c_escape("${text}" literal)
  string(APPEND entries "    {${code}, \"${literal}\"}, /* ${name} */\n")
  math(EXPR count "${count} + 1")
endforeach()

if(count EQUAL 0)
  message(FATAL_ERROR "${INPUT}: no texts found")
endif()

get_filename_component(input_name "${INPUT}" NAME)
set(generated "/* fvmail32_strings.cpp - the library's string table: the texts of its
 * error codes, by code. Generated from res/${input_name} by
 * res/make_strings.cmake; edit the text source, not this file. */
#include <fvplatform.h>

extern \"C\" __attribute__((visibility(\"hidden\"))) const FV_STRING ${TABLE}[] = {
${entries}};

extern \"C\" __attribute__((visibility(\"hidden\"))) const UINT ${COUNT} =
    sizeof(${TABLE}) / sizeof(${TABLE}[0]);
")

# Rewrite only when the content changes, so that an unchanged table does not
# make its users rebuild.
set(previous "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
endif()
if(NOT previous STREQUAL generated)
  file(WRITE "${OUTPUT}" "${generated}")
endif()
