# libfvmail32.so: the library's subsystems built once as an object library,
# which both the shared library and the unit tests link.
file(GLOB FV_LIBRARY_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/core/*.cpp
  ${CMAKE_SOURCE_DIR}/net/*.cpp
  ${CMAKE_SOURCE_DIR}/secure/*.cpp
  ${CMAKE_SOURCE_DIR}/smtp/*.cpp
  ${CMAKE_SOURCE_DIR}/events/*.cpp)

set(FV_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
include(${CMAKE_SOURCE_DIR}/cmake/version.cmake)

add_library(fvmail32_objects OBJECT ${FV_LIBRARY_SOURCES})
target_include_directories(fvmail32_objects PUBLIC
  ${FV_PUBLIC_INCLUDE} ${FV_PLATFORM_INCLUDE} ${CMAKE_SOURCE_DIR} ${FV_GENERATED_DIR})
target_compile_options(fvmail32_objects PRIVATE -fvisibility=hidden -fno-exceptions)
target_compile_definitions(fvmail32_objects PUBLIC FV_BUILDING_LIBRARY)

# The start-up shim (calls DllMain from a constructor and registers the error
# texts) and the generated string table join the objects in every program
# that links the library's internals.
add_library(fvmail32_internals INTERFACE)
target_sources(fvmail32_internals INTERFACE
  $<TARGET_OBJECTS:fvmail32_objects>
  ${CMAKE_SOURCE_DIR}/platform/dllentry/dllentry.cpp
  ${FV_STRINGS_SOURCE})
target_include_directories(fvmail32_internals INTERFACE
  ${FV_PUBLIC_INCLUDE} ${FV_PLATFORM_INCLUDE} ${CMAKE_SOURCE_DIR} ${FV_GENERATED_DIR})
target_link_libraries(fvmail32_internals INTERFACE fvplatform)
add_dependencies(fvmail32_objects fvmail32_strings)

add_library(fvmail32 SHARED)
target_link_libraries(fvmail32 PRIVATE fvmail32_internals)
set_source_files_properties(${FV_STRINGS_SOURCE} PROPERTIES GENERATED TRUE)
set(FV_VERSION_SCRIPT ${CMAKE_SOURCE_DIR}/core/fvmail32.map)
target_link_options(fvmail32 PRIVATE -Wl,--version-script=${FV_VERSION_SCRIPT} -Wl,--no-undefined)
set_target_properties(fvmail32 PROPERTIES LINK_DEPENDS ${FV_VERSION_SCRIPT})
