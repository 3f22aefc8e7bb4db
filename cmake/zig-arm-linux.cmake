# Cross-build of the Linux armhf programs (32-bit ARM, hard float) with the
# pinned Zig toolchain (scripts/zig.sh), against glibc 2.17's symbol versions
# so that they start on older distributions too.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(PEL_ZIG_TARGET arm-linux-gnueabihf.2.17)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)

set(PEL_DEBIAN_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/qemu_user.cmake)
