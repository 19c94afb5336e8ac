# version.cmake - writes core/version.h under FV_GENERATED_DIR from the
# project's version. In a configured tree it takes PROJECT_VERSION_*; run as
# a script (cmake -DFV_GENERATED_DIR=... -P cmake/version.cmake) it reads the
# version from the project() line of the top CMakeLists.txt.
get_filename_component(FV_TOP ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
if(DEFINED PROJECT_VERSION_MAJOR)
  set(FV_VERSION_MAJOR ${PROJECT_VERSION_MAJOR})
  set(FV_VERSION_MINOR ${PROJECT_VERSION_MINOR})
  set(FV_VERSION_BUILD ${PROJECT_VERSION_PATCH})
else()
  file(STRINGS ${FV_TOP}/CMakeLists.txt FV_PROJECT_LINE REGEX "^project\\(")
  string(REGEX MATCH "VERSION ([0-9]+)\\.([0-9]+)\\.([0-9]+)" FV_MATCH "${FV_PROJECT_LINE}")
  set(FV_VERSION_MAJOR ${CMAKE_MATCH_1})
  set(FV_VERSION_MINOR ${CMAKE_MATCH_2})
  set(FV_VERSION_BUILD ${CMAKE_MATCH_3})
endif()
configure_file(${FV_TOP}/core/version.h.in ${FV_GENERATED_DIR}/core/version.h @ONLY)
