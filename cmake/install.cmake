# install.cmake - what `cmake --install` puts under the prefix, the CMake
# package configuration (find_package(fvmail32 CONFIG): fvmail32::fvmail32,
# which brings fvmail32::fvplatform), the pkg-config file fvmail32.pc, and,
# through cmake/debian.cmake, the Debian packages (`cpack -G DEB`). Included
# last from the top CMakeLists.txt, once every target exists.
#
# Layout under the prefix (LIBDIR is lib/<multiarch triplet> for /usr):
#   include/fvmail32/        fvmail32.h and the platform headers it includes
#   LIBDIR/                  libfvmail32.so.*, libfvplatform.so.*
#   LIBDIR/fvmail32/         the modules the platform loads by name
#                            (libwsock32.so, libsecurity.so, libcrypt32.so,
#                            libbcrypt.so, libnormaliz.so,
#                            libwirelog32.so): LoadLibraryA looks in fvmail32/
#                            beside libfvplatform.so, so their generic names
#                            stay out of the system's library folder
#   LIBDIR/cmake/fvmail32/   the package configuration
#   LIBDIR/pkgconfig/        fvmail32.pc
#   lib/python3/dist-packages/fvmail32/   the Python module
#   bin/                     the tools
#   share/man/man1, man3     fvsend(1), fvmail32(3), compressed
#
# Each file belongs to one component, which is one Debian package:
#   library      the libraries and the modules          libfvmail32-3
#   development  headers, name links, CMake, pkg-config, fvmail32(3)
#                                                       libfvmail32-dev
#   sender       fvsend and fvsend(1)                   fvsend
#   python       the Python module                      python3-fvmail32
#   testtools    the scripted test server and the asynchronous sample, which
#                `cmake --install` installs but no package holds
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(FV_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/fvmail32)
set(FV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/fvmail32)

# The libraries carry the project's version: libX.so.MAJOR as the SONAME,
# the file libX.so.MAJOR.MINOR.BUILD. The modules are loaded by their
# unversioned file name only (libwsock32.so) and nothing links them, so they
# are single unversioned files.
set(FV_INSTALLED_LIBRARIES fvmail32 fvplatform)
set(FV_INSTALLED_MODULES)
foreach(module wsock32 security crypt32 bcrypt normaliz wirelog32)
  if(TARGET ${module})
    list(APPEND FV_INSTALLED_MODULES ${module})
  endif()
endforeach()
set(FV_PACKAGED_TOOLS)
if(TARGET fvsend)
  list(APPEND FV_PACKAGED_TOOLS fvsend)
endif()
set(FV_TEST_TOOLS)
foreach(tool fvscriptserver fvasyncsend)
  if(TARGET ${tool})
    list(APPEND FV_TEST_TOOLS ${tool})
  endif()
endforeach()
set(FV_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/fvmail32)

# Installed libraries find each other in their own folder, the modules the
# platform library one folder up, the tools the libraries in LIBDIR from bin
# (all relative to $ORIGIN, so any prefix holds).
file(RELATIVE_PATH FV_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
foreach(library ${FV_INSTALLED_LIBRARIES})
  set_target_properties(${library} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN")
endforeach()
foreach(module ${FV_INSTALLED_MODULES})
  set_target_properties(${module} PROPERTIES INSTALL_RPATH "$ORIGIN/..")
endforeach()
foreach(tool ${FV_PACKAGED_TOOLS} ${FV_TEST_TOOLS})
  set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${FV_BIN_TO_LIB}")
endforeach()

# The platform library's headers come from the source tree in a build; a
# consumer gets the installed include folder (INCLUDES DESTINATION below).
get_target_property(FV_PLATFORM_INTERFACE_DIRS fvplatform INTERFACE_INCLUDE_DIRECTORIES)
set(FV_PLATFORM_EXPORTED_DIRS)
foreach(dir ${FV_PLATFORM_INTERFACE_DIRS})
  list(APPEND FV_PLATFORM_EXPORTED_DIRS $<BUILD_INTERFACE:${dir}>)
endforeach()
set_property(TARGET fvplatform PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${FV_PLATFORM_EXPORTED_DIRS})

install(TARGETS ${FV_INSTALLED_LIBRARIES} EXPORT fvmail32Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
  INCLUDES DESTINATION ${FV_INSTALL_INCLUDEDIR})
install(TARGETS ${FV_INSTALLED_MODULES} LIBRARY DESTINATION ${FV_INSTALL_MODULEDIR} COMPONENT library)
install(TARGETS ${FV_PACKAGED_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sender)
install(TARGETS ${FV_TEST_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT testtools)
install(FILES
  ${FV_PUBLIC_INCLUDE}/fvmail32.h
  ${FV_PLATFORM_INCLUDE}/windows.h
  ${FV_PLATFORM_INCLUDE}/winsock.h
  DESTINATION ${FV_INSTALL_INCLUDEDIR} COMPONENT development)

# The Python module (ctypes only, the same files on every architecture).
set(FV_INSTALL_PYTHONDIR lib/python3/dist-packages)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/python/fvmail32 DESTINATION ${FV_INSTALL_PYTHONDIR} COMPONENT python
  FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)

# Manual pages, with the project's version: fvsend(1), and fvmail32(3) with
# its list of error codes made from res/errors.txt, the one source of the
# error texts.
set(FV_ERRORS_SOURCE ${CMAKE_SOURCE_DIR}/res/errors.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${FV_ERRORS_SOURCE})
file(STRINGS ${FV_ERRORS_SOURCE} FV_ERROR_LINES REGEX "^[0-9]+ ")
set(FV_MAN_ERRORS "")
foreach(line ${FV_ERROR_LINES})
  string(REGEX MATCH "^([0-9]+) ([A-Z_0-9]+) (.*)$" matched "${line}")
  string(REPLACE "\\" "\\e" text "${CMAKE_MATCH_3}")
  # The library returns ERROR_SMTP_NODATA's text as its callers know it,
  # doubled word and all; the manual page says it once.
  string(REPLACE "message message" "message" text "${text}")
  string(APPEND FV_MAN_ERRORS ".TP\n.BR ${CMAKE_MATCH_2} \" (${CMAKE_MATCH_1})\"\n\\&${text}\n")
endforeach()
string(REGEX REPLACE "\n$" "" FV_MAN_ERRORS "${FV_MAN_ERRORS}")
# The synopsis of fvmail32(3): every export as the public header declares
# it, the A form standing for its W twin.
set(FV_PUBLIC_HEADER ${CMAKE_SOURCE_DIR}/include/fvmail32.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${FV_PUBLIC_HEADER})
file(READ ${FV_PUBLIC_HEADER} FV_HEADER_TEXT)
# (Each match stops before its semicolon, which a CMake list would split on.)
string(REGEX MATCHALL "\nFVMAIL32API [^;#]*" FV_DECLARATIONS "${FV_HEADER_TEXT}")
set(FV_MAN_SYNOPSIS "")
foreach(declaration ${FV_DECLARATIONS})
  string(REGEX REPLACE "[ \n]+" " " declaration "${declaration}")
  string(REGEX REPLACE "^ ?FVMAIL32API " "" declaration "${declaration}")
  if(declaration MATCHES " Smtp[A-Za-z]+W\\(")
    continue()
  endif()
  string(APPEND FV_MAN_SYNOPSIS "${declaration};\n")
endforeach()
string(REGEX REPLACE "\n$" "" FV_MAN_SYNOPSIS "${FV_MAN_SYNOPSIS}")
set(FV_MAN_DIR ${CMAKE_BINARY_DIR}/generated/man)
configure_file(${CMAKE_SOURCE_DIR}/man/fvsend.1.in ${FV_MAN_DIR}/fvsend.1 @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/man/fvmail32.3.in ${FV_MAN_DIR}/fvmail32.3 @ONLY)
# Installed compressed, as man reads them: gzip -9 without a name or time
# stamp, so that the same page always gives the same file.
foreach(page fvsend.1 fvmail32.3)
  add_custom_command(OUTPUT ${FV_MAN_DIR}/${page}.gz
    COMMAND gzip -9nc ${page} > ${page}.gz
    DEPENDS ${FV_MAN_DIR}/${page}
    WORKING_DIRECTORY ${FV_MAN_DIR}
    VERBATIM)
endforeach()
add_custom_target(fvmail32_man ALL DEPENDS ${FV_MAN_DIR}/fvsend.1.gz ${FV_MAN_DIR}/fvmail32.3.gz)
install(FILES ${FV_MAN_DIR}/fvsend.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sender)
install(FILES ${FV_MAN_DIR}/fvmail32.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)

# find_package(fvmail32 CONFIG)
install(EXPORT fvmail32Targets NAMESPACE fvmail32:: DESTINATION ${FV_INSTALL_CMAKEDIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/fvmail32Config.cmake.in
  ${CMAKE_BINARY_DIR}/generated/fvmail32Config.cmake
  INSTALL_DESTINATION ${FV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/generated/fvmail32ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_BINARY_DIR}/generated/fvmail32Config.cmake
  ${CMAKE_BINARY_DIR}/generated/fvmail32ConfigVersion.cmake
  DESTINATION ${FV_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config: paths relative to the file's own folder, so the prefix given
# to `cmake --install --prefix` (or the package's /usr) holds.
file(RELATIVE_PATH FV_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" FV_PC_TO_PREFIX "${FV_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/fvmail32.pc.in ${CMAKE_BINARY_DIR}/generated/fvmail32.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/generated/fvmail32.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# The Debian packages.
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
