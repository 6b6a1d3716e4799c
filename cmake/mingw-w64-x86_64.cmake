# Cross-build for 64-bit Windows with Debian's mingw-w64 (the -posix compilers: the -win32 ones
# lack std::thread and std::mutex). Everything links statically, so the programs and the plug-in
# need no MinGW DLLs beside them.
#
#   cmake -S . -B build-windows -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MORNELL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MORNELL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MORNELL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MORNELL_MINGW_TRIPLE}-windres)

# Windows builds of the libraries Debian does not package for mingw (libpng, libjpeg), made from
# Debian's sources by scripts/install-mingw-libs.sh.
if(DEFINED ENV{MORNELL_MINGW_PREFIX})
  set(MORNELL_MINGW_PREFIX $ENV{MORNELL_MINGW_PREFIX})
else()
  set(MORNELL_MINGW_PREFIX /opt/mornell-mingw64)
endif()

# Libraries and headers come only from the mingw sysroot and that prefix, never from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MORNELL_MINGW_TRIPLE} ${MORNELL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)
