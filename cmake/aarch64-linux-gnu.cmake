# Cross build for 64-bit ARM (most ARM NAS boxes) with Debian's cross
# toolchain (crossbuild-essential-arm64) and the arm64 multiarch -dev
# packages (dpkg --add-architecture arm64). Test programs run under qemu-user.
#   cmake -S . -B build/aarch64 -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Headers and CMake package files come from /usr (arch-independent ones in
# /usr/share, arch-dependent ones in /usr/lib/aarch64-linux-gnu); programs
# run during the build (ninja, pkg-config) are the build machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config (used for libuuid) reads the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# gtest_discover_tests and CTest run the test programs through this.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
