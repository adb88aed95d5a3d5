# Cross-builds for aarch64 Linux with Debian's g++-aarch64-linux-gnu; the
# test binaries run under qemu-user, which CTest and gtest_discover_tests
# put in front of them through CMAKE_CROSSCOMPILING_EMULATOR.
#   cmake --preset aarch64 (or -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(vorlisk_target aarch64-linux-gnu)
set(vorlisk_sysroot /usr/${vorlisk_target})

set(CMAKE_C_COMPILER ${vorlisk_target}-gcc)
set(CMAKE_CXX_COMPILER ${vorlisk_target}-g++)

# Libraries and packages come from the target's tree only; programs, such
# as pkg-config and the emulator, from the host's.
set(CMAKE_FIND_ROOT_PATH ${vorlisk_sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L gives qemu the target's dynamic loader and libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${vorlisk_sysroot})

