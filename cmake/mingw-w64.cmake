# Cross build for 64-bit Windows with mingw-w64 (Debian's posix-thread
# compilers: the win32-thread ones have no std::mutex). Used by
# scripts/build-windows; tests run under Wine through scripts/wine-run.
#
# NIMBRA_WINDOWS_PREFIX: where the Windows builds of third-party libraries
# are installed (scripts/build-windows puts libsodium there).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# try_compile projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NIMBRA_WINDOWS_PREFIX)

# Libraries, headers and packages come only from the mingw sysroot and our
# own prefix, never from the Linux host; programs (the Wine runner, pkg-config)
# from the host.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${NIMBRA_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads only the prefix's .pc files.
if(NIMBRA_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${NIMBRA_WINDOWS_PREFIX}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/nonexistent")
endif()
unset(ENV{PKG_CONFIG_PATH})

# Windows 10 API; wide-character Win32 calls by default.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE")
# Fully static: otherwise the .exe needs libstdc++, libgcc and
# libwinpthread DLLs next to it (a missing one shows as exit 53 and no
# message under Wine).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

get_filename_component(_nimbra_wine_run "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_nimbra_wine_run}")
