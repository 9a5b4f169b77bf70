# Cross-compiles for 32-bit Windows with Debian's mingw-w64, in its posix-threads variant: the
# win32 one has no std::mutex, which GoogleTest needs. The program comes out as one
# self-contained .exe: the C++ run-time, libgcc, the threads library and zlib are linked in.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TOLVANE_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${TOLVANE_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLVANE_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLVANE_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TOLVANE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libz-mingw-w64-dev ships both libz.a and the import library of a DLL; take the archive.
set(ZLIB_USE_STATIC_LIBS ON)
# Large-address-aware: up to 4 GiB of address space under a 64-bit Windows, not 2. The
# subsystem version is what the imports need: the threads library calls GetTickCount64,
# which Windows has from Vista (6.0) on.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-static -Wl,--large-address-aware -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,0 -Wl,--major-os-version,6 -Wl,--minor-os-version,0")
