# make_strings.cmake - turns the error-text source (errors.txt) into the C++
# string table that the library registers as its string resource.
# Run as: cmake -DINPUT=<errors.txt> -DOUTPUT=<fvmail32_strings.cpp> -P make_strings.cmake
# (optionally -DTABLE=<array name> -DCOUNT=<count name>; by default the names
# that the module start-up registers, FvLibraryStrings and FvLibraryStringCount).
#
# The input is read by error_table.cmake; texts are written as escaped C
# string literals.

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

include(${CMAKE_CURRENT_LIST_DIR}/error_table.cmake)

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

function(fv_add_entry code name text line_number)
  fv_c_escape("${text}" literal)
  set_property(GLOBAL APPEND_STRING PROPERTY FV_STRING_ENTRIES "    {${code}, \"${literal}\"}, /* ${name} */\n")
endfunction()
fv_for_each_error_text("${INPUT}" fv_add_entry)
get_property(entries GLOBAL PROPERTY FV_STRING_ENTRIES)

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
