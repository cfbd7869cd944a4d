# Cross-compiling for 64-bit Windows with Debian's mingw-w64, posix thread model
# (std::thread and std::mutex need it; the win32 model lacks them in GCC 12).
# scripts/build-windows builds the third-party libraries into build/windows/deps
# with this same file; it writes build/windows/deps/nimbra-deps.cmake for the
# program's own build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(NIMBRA_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${NIMBRA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NIMBRA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NIMBRA_MINGW_TRIPLE}-windres)
# The "-posix" suffix hides the tool prefix from CMake's guess, which would
# otherwise take the host's ar and ranlib.
set(CMAKE_AR ${NIMBRA_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${NIMBRA_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_NM ${NIMBRA_MINGW_TRIPLE}-nm CACHE FILEPATH "")
set(CMAKE_OBJCOPY ${NIMBRA_MINGW_TRIPLE}-objcopy CACHE FILEPATH "")
set(CMAKE_STRIP ${NIMBRA_MINGW_TRIPLE}-strip CACHE FILEPATH "")

if(NOT NIMBRA_WINDEPS_PREFIX)
  if(DEFINED ENV{NIMBRA_WINDEPS_PREFIX})
    set(NIMBRA_WINDEPS_PREFIX "$ENV{NIMBRA_WINDEPS_PREFIX}")
  else()
    get_filename_component(NIMBRA_WINDEPS_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../build/windows/deps" ABSOLUTE)
  endif()
endif()
set(NIMBRA_WINDEPS_PREFIX "${NIMBRA_WINDEPS_PREFIX}" CACHE PATH "Cross-built third-party libraries")
# try_compile projects see the toolchain file again, without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NIMBRA_WINDEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH "${NIMBRA_WINDEPS_PREFIX}" /usr/${NIMBRA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's zlib for mingw ships an import library beside the static one.
set(ZLIB_INCLUDE_DIR /usr/${NIMBRA_MINGW_TRIPLE}/include CACHE PATH "")
set(ZLIB_LIBRARY /usr/${NIMBRA_MINGW_TRIPLE}/lib/libz.a CACHE FILEPATH "")

# pkg-config sees only the cross-built libraries, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${NIMBRA_WINDEPS_PREFIX}/lib/pkgconfig:/usr/${NIMBRA_MINGW_TRIPLE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained .exe: no libgcc, libstdc++ or winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Tests of the program can run under Wine: pass
# -DCMAKE_CROSSCOMPILING_EMULATOR=wine (with WINEPREFIX set) when configuring.
