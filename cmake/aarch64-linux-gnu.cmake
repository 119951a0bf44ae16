# Cross build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu:
#   cmake -S . -B build-aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Programs of the build (the tests, and every program a test starts) run
# under qemu-aarch64-static, as CMAKE_CROSSCOMPILING_EMULATOR says. The
# emulator is pointed at the cross toolchain's own C library by -L and by the
# loader's search path: a multiarch libc6:arm64, when installed, would
# otherwise be found first, and every thread start then hangs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/aarch64-linux-gnu
    -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)

# Libraries come from the cross toolchain's root (or a prefix built for
# aarch64, through CMAKE_PREFIX_PATH); the build's tools are the host's.
# Packages and headers are looked for in both: Eigen and the JSON library are
# header-only, their package files under the host's /usr/share.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
