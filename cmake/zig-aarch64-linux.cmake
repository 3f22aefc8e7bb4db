# Cross-build of the Linux arm64 programs with the pinned Zig toolchain
# (scripts/zig.sh), against glibc 2.17's symbol versions so that they start on
# older distributions too.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(PEL_ZIG_TARGET aarch64-linux-gnu.2.17)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)

# The tests run under QEMU's user mode, with the C library of Debian's arm64
# cross packages (libc6-arm64-cross) as the system root. Looked for anew at
# each configure: a build whose tests cannot run must not pass for tested.
unset(PEL_QEMU_AARCH64 CACHE)
find_program(PEL_QEMU_AARCH64 qemu-aarch64 NO_CMAKE_SYSTEM_PATH)
if(NOT PEL_QEMU_AARCH64)
  set(PEL_NO_EMULATOR "qemu-aarch64 (Debian's qemu-user) is not on PATH")
elseif(NOT EXISTS /usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1)
  set(PEL_NO_EMULATOR "the arm64 C library (Debian's libc6-arm64-cross) is not in /usr/aarch64-linux-gnu")
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PEL_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
endif()
