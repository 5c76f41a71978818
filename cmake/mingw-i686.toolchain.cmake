# 32-bit Windows with mingw-w64 (posix-thread compilers), every runtime linked
# statically so that a program or DLL imports system DLLs only; programs run
# under Wine. The libraries come from the prefix that
# scripts/windows/setup-deps.sh builds.
#
#   cmake -S . -B build-win32 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.toolchain.cmake [-DKT_WIN_DEPS=DIR]
#
# KT_WIN_DEPS: that script's directory (default build-win32/deps in the
# repository); KT_WINEPREFIX: the Wine prefix programs run in (default
# wine/ in the build tree).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(KT_MINGW_HOST i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KT_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KT_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${KT_MINGW_HOST}-windres)
set(CMAKE_AR ${KT_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KT_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT KT_WIN_DEPS)
  if(DEFINED ENV{KT_WIN_DEPS})
    set(KT_WIN_DEPS $ENV{KT_WIN_DEPS})
  else()
    get_filename_component(KT_WIN_DEPS ${CMAKE_CURRENT_LIST_DIR}/../build-win32/deps ABSOLUTE)
  endif()
endif()
# try_compile projects read this file again: hand them the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KT_WIN_DEPS)
set(KT_WIN_PREFIX ${KT_WIN_DEPS}/prefix)

set(CMAKE_FIND_ROOT_PATH ${KT_WIN_PREFIX} /usr/${KT_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the prefix and mingw's own zlib, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${KT_WIN_PREFIX}/lib/pkgconfig:/usr/${KT_MINGW_HOST}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

if(NOT KT_WINEPREFIX)
  if(DEFINED ENV{KT_WINEPREFIX})
    set(KT_WINEPREFIX $ENV{KT_WINEPREFIX})
  else()
    set(KT_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
  endif()
endif()
# Quiet, display-less Wine; the overrides stop it offering to install its
# .NET and HTML engines into a new prefix, and disable its crash debugger,
# with which a crashed program would end with exit code 0.
set(CMAKE_CROSSCOMPILING_EMULATOR
    env -u DISPLAY WINEPREFIX=${KT_WINEPREFIX} WINEDEBUG=-all
    WINEDLLOVERRIDES=mscoree,mshtml,winedbg.exe= wine)
