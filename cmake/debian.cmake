# debian.cmake - the Debian packages, one per install component, made by
# `cpack -G DEB` in a Release build configured with -DCMAKE_INSTALL_PREFIX=/usr
# (so that LIBDIR is lib/<multiarch triplet>):
#   libfvmail32-3     the libraries, the modules in LIBDIR/fvmail32/
#   libfvmail32-dev   headers, name links, fvmail32.pc, the CMake package, man 3
#   fvsend            the sender and its manual page
#   python3-fvmail32  the Python module (Architecture: all)
# Each holds /usr/share/doc/<package>/copyright (machine-readable format) and
# changelog.gz. Dependencies on the system's libraries come from
# dpkg-shlibdeps; the library package carries its shlibs file and the
# ldconfig trigger. The files beside this one (cmake/debian/) are the
# copyright, the changelog and the control files.
set(FV_DEB_SOURCE ${CMAKE_CURRENT_LIST_DIR}/debian)
set(FV_DEB_GENERATED ${CMAKE_BINARY_DIR}/generated/debian)
set(FV_DEB_LIBRARY libfvmail32-${PROJECT_VERSION_MAJOR})
set(FV_DEB_PACKAGES ${FV_DEB_LIBRARY} libfvmail32-dev fvsend python3-fvmail32)
set(FV_DEB_COMPONENTS library development sender python)

# The changelog's newest entry names the version being built.
file(STRINGS ${FV_DEB_SOURCE}/changelog FV_DEB_CHANGELOG_TOP LIMIT_COUNT 1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${FV_DEB_SOURCE}/changelog)
if(NOT FV_DEB_CHANGELOG_TOP MATCHES "^fvmail32 \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog: the newest entry is not version ${PROJECT_VERSION}: "
    "${FV_DEB_CHANGELOG_TOP}")
endif()
add_custom_command(OUTPUT ${FV_DEB_GENERATED}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${FV_DEB_GENERATED}
  COMMAND gzip -9nc ${FV_DEB_SOURCE}/changelog > ${FV_DEB_GENERATED}/changelog.gz
  DEPENDS ${FV_DEB_SOURCE}/changelog
  VERBATIM)
add_custom_target(fvmail32_changelog ALL DEPENDS ${FV_DEB_GENERATED}/changelog.gz)
foreach(package component IN ZIP_LISTS FV_DEB_PACKAGES FV_DEB_COMPONENTS)
  install(FILES ${FV_DEB_SOURCE}/copyright ${FV_DEB_GENERATED}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

# The shlibs file: a program linked with either library needs this package
# at this version or later.
file(WRITE ${FV_DEB_GENERATED}/shlibs
  "libfvmail32 ${PROJECT_VERSION_MAJOR} ${FV_DEB_LIBRARY} (>= ${PROJECT_VERSION})\n"
  "libfvplatform ${PROJECT_VERSION_MAJOR} ${FV_DEB_LIBRARY} (>= ${PROJECT_VERSION})\n")

set(CPACK_PACKAGE_NAME fvmail32)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "fvmail32 developers <fvmail32@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${FV_DEB_COMPONENTS})
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SOURCE fvmail32)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${FV_LIB_DIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# dpkg-shlibdeps finds no package for our own libraries in the build tree:
# the packages that link them depend on the library package by name.
set(FV_DEB_NEEDS_LIBRARY "${FV_DEB_LIBRARY} (>= ${PROJECT_VERSION})")
string(CONCAT FV_DEB_ABOUT
  "libfvmail32 connects to mail servers (plain, STARTTLS, implicit TLS), logs\n"
  "in and sends messages through Smtp... functions in the Windows API style,\n"
  "over its own small platform layer on POSIX.\n\n")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${FV_DEB_LIBRARY})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${FV_DEB_GENERATED}/shlibs ${FV_DEB_SOURCE}/library/triggers)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)
string(CONCAT CPACK_COMPONENT_LIBRARY_DESCRIPTION "SMTP client library with a flat C interface\n${FV_DEB_ABOUT}"
  "This package holds the shared library, its platform library and the\n"
  "platform's modules (sockets, TLS, certificates, cryptography, Unicode\n"
  "normalization, socket trace).")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libfvmail32-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)
string(CONCAT CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "SMTP client library with a flat C interface - development files\n${FV_DEB_ABOUT}"
  "This package holds the headers, the pkg-config file, the CMake package\n"
  "(find_package(fvmail32)) and the manual page fvmail32(3).")

set(CPACK_DEBIAN_SENDER_PACKAGE_NAME fvsend)
set(CPACK_DEBIAN_SENDER_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_SENDER_PACKAGE_DEPENDS ${FV_DEB_NEEDS_LIBRARY})
string(CONCAT CPACK_COMPONENT_SENDER_DESCRIPTION "command-line mail sender built on libfvmail32\n"
  "fvsend sends a message to an SMTP server: plain, STARTTLS or implicit TLS,\n"
  "with a login, from a file or standard input, or as a sendmail stand-in\n"
  "with accounts in a configuration file.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-fvmail32)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, ${FV_DEB_NEEDS_LIBRARY}")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${FV_DEB_SOURCE}/python3-fvmail32/postinst ${FV_DEB_SOURCE}/python3-fvmail32/prerm)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
string(CONCAT CPACK_COMPONENT_PYTHON_DESCRIPTION
  "SMTP client library with a flat C interface - Python 3 module\n${FV_DEB_ABOUT}"
  "This package holds the Python 3 module fvmail32 (ctypes, no compiled\n"
  "part).")

# CPack still gives a package with shared libraries postinst and postrm
# scripts that call ldconfig, which the dpkg trigger above replaces: they
# are taken out of the library package once it is made. The packaging
# refuses another prefix, whose LIBDIR would not be the system's.
set(CPACK_PROJECT_CONFIG_FILE ${FV_DEB_GENERATED}/project-config.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
  "if(NOT \"${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/usr\")\n"
  "  message(FATAL_ERROR \"the Debian packages need a build configured with -DCMAKE_INSTALL_PREFIX=/usr\")\n"
  "endif()\n")
set(CPACK_POST_BUILD_SCRIPTS ${FV_DEB_SOURCE}/drop-ldconfig-scripts.cmake)
set(CPACK_FV_LIBRARY_PACKAGE ${FV_DEB_LIBRARY})
include(CPack)
