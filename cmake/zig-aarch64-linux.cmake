# Cross-build of the Linux arm64 programs with the pinned Zig toolchain
# (scripts/zig.sh), against glibc 2.17's symbol versions so that they start on
# older distributions too.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PEL_ZIG_TARGET aarch64-linux-gnu.2.17)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)

set(PEL_DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/qemu_user.cmake)
