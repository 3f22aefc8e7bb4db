# Cross-build of the Linux arm64 programs with the pinned Zig toolchain
# (scripts/zig.sh), against glibc 2.17's symbol versions so that they start on
# older distributions too.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PEL_ZIG_TARGET aarch64-linux-gnu.2.17)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)

# The tests run under QEMU's user mode, with the C library of Debian's arm64
# cross packages (libc6-arm64-cross) as the system root.
find_program(PEL_QEMU_AARCH64 qemu-aarch64)
if(PEL_QEMU_AARCH64 AND EXISTS /usr/aarch64-linux-gnu/lib)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PEL_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
endif()
