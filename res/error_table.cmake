# error_table.cmake - reads the error-text source (errors.txt) for the
# generators of the string tables (res/make_strings.cmake for the POSIX
# build, win32/make_rc.cmake for the Windows resource script).
# fv_for_each_error_text(INPUT CALLBACK) calls the function CALLBACK(code
# name text line) once per entry, in file order, with the text exactly as
# written. (Functions, not macros: a macro would expand the text again.) A
# callback hands its output back through a global property, such as
# set_property(GLOBAL APPEND_STRING PROPERTY ...).
#
# Input lines are "code name text", the text being the rest of the line
# (UTF-8); blank lines and lines starting with '#' are skipped. Codes must be
# unique; a file without entries is an error.
function(fv_for_each_error_text INPUT CALLBACK)
  file(READ "${INPUT}" content)
  # CMake lists split at ';', group at square brackets and take a backslash
  # before ';' as an escape; keep all three out of the way while the content
  # is cut into lines, and put them back per line.
  string(REPLACE "\r" "" content "${content}")
  string(REPLACE "\\" "@FV_BACKSLASH@" content "${content}")
  string(REPLACE ";" "@FV_SEMICOLON@" content "${content}")
  string(REPLACE "[" "@FV_LBRACKET@" content "${content}")
  string(REPLACE "]" "@FV_RBRACKET@" content "${content}")
  string(REPLACE "\n" ";" lines "${content}")

  set(seen_codes "")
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
    cmake_language(CALL ${CALLBACK} "${code}" "${name}" "${text}" "${line_number}")
  endforeach()
  if(seen_codes STREQUAL "")
    message(FATAL_ERROR "${INPUT}: no texts found")
  endif()
endfunction()
