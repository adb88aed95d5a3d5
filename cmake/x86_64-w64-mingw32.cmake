# Cross-builds for 64-bit Windows with Debian's mingw-w64 (the -posix
# compilers: std::thread and std::mutex need winpthreads); the test programs
# run under Wine, which CTest and gtest_discover_tests put in front of them
# through CMAKE_CROSSCOMPILING_EMULATOR.
#   cmake --preset windows (or -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(vorlisk_target x86_64-w64-mingw32)
set(vorlisk_sysroot /usr/${vorlisk_target})

set(CMAKE_C_COMPILER ${vorlisk_target}-gcc-posix)
set(CMAKE_CXX_COMPILER ${vorlisk_target}-g++-posix)
set(CMAKE_RC_COMPILER ${vorlisk_target}-windres)

# Libraries and headers come from the target's tree only; programs, such as
# the emulator, from the host's. Packages may come from a prefix outside the
# target's tree too: a vorlisk installed for Windows, say, found through
# CMAKE_PREFIX_PATH.
set(CMAKE_FIND_ROOT_PATH ${vorlisk_sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Programs, and the library built as a DLL, carry libgcc, libstdc++ and
# winpthreads in themselves, so Wine needs no mingw DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)

# Wine keeps its state in a prefix, made at its first run: each build tree
# has its own, so that builds never share one or touch the user's.
find_program(VORLISK_WINE wine64 PATHS /usr/lib/wine NO_CACHE REQUIRED)
set(VORLISK_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
# wine-run.sh starts Wine's server apart from the program's output first.
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${VORLISK_WINE_PREFIX} WINEDEBUG=-all
    sh ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${VORLISK_WINE})
