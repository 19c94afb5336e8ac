# install.cmake - what `cmake --install` puts under the prefix, the CMake
# package configuration (find_package(fvmail32 CONFIG): fvmail32::fvmail32,
# which brings fvmail32::fvplatform), the pkg-config file fvmail32.pc, and
# the Debian package (`cpack -G DEB`). Included last from the top
# CMakeLists.txt, once every target exists.
#
# Layout under the prefix:
#   include/fvmail32/        fvmail32.h and the platform headers it includes
#   LIBDIR/                  libfvmail32.so.*, libfvplatform.so.* and the
#                            modules the platform loads by name
#                            (libwsock32.so, ...), all in one folder:
#                            LoadLibraryA looks beside libfvplatform.so
#   LIBDIR/cmake/fvmail32/   the package configuration
#   LIBDIR/pkgconfig/        fvmail32.pc
#   bin/                     the tools
#   share/man/man1, man3     fvsend(1), fvmail32(3)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(FV_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/fvmail32)
set(FV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/fvmail32)

# The libraries carry the project's version: libX.so.MAJOR as the SONAME,
# the file libX.so.MAJOR.MINOR.BUILD. The modules keep their unversioned
# name beside it (the name link), which is the one LoadLibraryA opens.
set(FV_INSTALLED_LIBRARIES fvmail32 fvplatform)
set(FV_INSTALLED_MODULES)
foreach(module wsock32 security crypt32 wirelog32)
  if(TARGET ${module})
    list(APPEND FV_INSTALLED_MODULES ${module})
  endif()
endforeach()
set(FV_INSTALLED_TOOLS)
foreach(tool fvsend fvscriptserver fvasyncsend)
  if(TARGET ${tool})
    list(APPEND FV_INSTALLED_TOOLS ${tool})
  endif()
endforeach()

# Installed libraries find each other in their own folder; the tools find
# them in LIBDIR from bin.
file(RELATIVE_PATH FV_BIN_TO_LIB /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
foreach(library ${FV_INSTALLED_LIBRARIES} ${FV_INSTALLED_MODULES})
  set_target_properties(${library} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN")
endforeach()
foreach(tool ${FV_INSTALLED_TOOLS})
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
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${FV_INSTALL_INCLUDEDIR})
install(TARGETS ${FV_INSTALLED_MODULES} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS ${FV_INSTALLED_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES
  ${FV_PUBLIC_INCLUDE}/fvmail32.h
  ${FV_PLATFORM_INCLUDE}/windows.h
  ${FV_PLATFORM_INCLUDE}/winsock.h
  DESTINATION ${FV_INSTALL_INCLUDEDIR})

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
set(FV_MAN_DIR ${CMAKE_BINARY_DIR}/generated/man)
configure_file(${CMAKE_SOURCE_DIR}/man/fvsend.1.in ${FV_MAN_DIR}/fvsend.1 @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/man/fvmail32.3.in ${FV_MAN_DIR}/fvmail32.3 @ONLY)
install(FILES ${FV_MAN_DIR}/fvsend.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${FV_MAN_DIR}/fvmail32.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

# find_package(fvmail32 CONFIG)
install(EXPORT fvmail32Targets NAMESPACE fvmail32:: DESTINATION ${FV_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/fvmail32Config.cmake.in
  ${CMAKE_BINARY_DIR}/generated/fvmail32Config.cmake
  INSTALL_DESTINATION ${FV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/generated/fvmail32ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_BINARY_DIR}/generated/fvmail32Config.cmake
  ${CMAKE_BINARY_DIR}/generated/fvmail32ConfigVersion.cmake
  DESTINATION ${FV_INSTALL_CMAKEDIR})

# pkg-config: paths relative to the file's own folder, so the prefix given
# to `cmake --install --prefix` (or the package's /usr) holds.
file(RELATIVE_PATH FV_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" FV_PC_TO_PREFIX "${FV_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/fvmail32.pc.in ${CMAKE_BINARY_DIR}/generated/fvmail32.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/generated/fvmail32.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# cpack -G DEB: one package with the libraries, modules, headers, tools and
# manual pages under /usr; its dependencies come from dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME fvmail32)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SMTP client library with a flat C interface, and its tools")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "libfvmail32 connects to mail servers (plain, STARTTLS, implicit TLS), logs in and sends messages "
  "through Smtp... functions in the Windows API style, over its own POSIX platform layer. "
  "With the fvsend command-line sender.")
set(CPACK_PACKAGE_CONTACT "fvmail32 developers <fvmail32@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${FV_LIB_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
