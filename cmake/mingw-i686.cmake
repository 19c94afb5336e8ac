# mingw-i686.cmake - cross toolchain for 32-bit Windows with MinGW-w64
# (Debian's g++-mingw-w64-i686, the POSIX thread model for std::thread).
# Programs and DLLs take libgcc, libstdc++ and winpthread statically, so
# they need nothing but system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(FV_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${FV_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FV_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${FV_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${FV_MINGW_PREFIX}-dlltool)
set(CMAKE_NM ${FV_MINGW_PREFIX}-nm)
set(CMAKE_OBJDUMP ${FV_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${FV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
