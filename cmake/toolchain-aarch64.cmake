# Cross build for 64-bit ARM boards (Debian 12 arm64) on an x86-64 Debian 12 machine, with the
# Debian cross compiler (crossbuild-essential-arm64) and the multiarch :arm64 -dev packages.
#
#   scripts/setup build-aarch64     installs all that (scripts/setup-cross), configures and builds;
#   scripts/build build-aarch64     configures a directory named *-aarch64 with this file, i.e.
#   cmake -S . -B build-aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
#
# Programs built here run on this machine under qemu-user-static, which is also how ctest runs them
# (scripts/test-aarch64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_ASM_COMPILER aarch64-linux-gnu-gcc)

# Multiarch keeps the arm64 libraries under /usr/lib/aarch64-linux-gnu of the host's own tree, so
# the host root is searched (CMAKE_LIBRARY_ARCHITECTURE picks the arm64 directories), while
# programs found for the build (python3, openssl, ...) stay the host's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the arm64 .pc files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# ctest and gtest_discover_tests start the test programs through qemu. The loader and C library
# are those of the multiarch libc6:arm64 (/lib/ld-linux-aarch64.so.1, /lib/aarch64-linux-gnu), the
# same ones that programs started in turn (launcher children, the status program) get through the
# kernel's binfmt_misc entry for qemu-aarch64; no -L prefix, so both kinds see one C library.
find_program(OSTREL_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${OSTREL_QEMU_AARCH64}")
