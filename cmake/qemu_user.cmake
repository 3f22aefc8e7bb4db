# The tests of a Linux cross build run under QEMU's user mode, with the C
# library of Debian's cross packages of the architecture (arches.txt's
# "packages") as the system root; the emulator and the triplet are the
# architecture's line in packaging/arches.txt (PEL_DEBIAN_ARCH names it).
# Looked for anew at each configure: a build whose tests cannot run must not
# pass for tested.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../packaging/arches.txt pel_arch_lines
     REGEX "^${PEL_DEBIAN_ARCH}[ \t]")
if(NOT pel_arch_lines)
  message(FATAL_ERROR "no architecture ${PEL_DEBIAN_ARCH} in packaging/arches.txt")
endif()
string(REGEX REPLACE "[ \t]+" ";" pel_arch_fields "${pel_arch_lines}")
list(GET pel_arch_fields 2 pel_arch_triplet)
list(GET pel_arch_fields 8 pel_arch_qemu_user)
unset(PEL_QEMU_USER CACHE)
find_program(PEL_QEMU_USER ${pel_arch_qemu_user} NO_CMAKE_SYSTEM_PATH)
if(NOT PEL_QEMU_USER)
  set(PEL_NO_EMULATOR "${pel_arch_qemu_user} (Debian's qemu-user) is not on PATH")
elseif(NOT EXISTS /usr/${pel_arch_triplet}/lib/libc.so.6)
  set(PEL_NO_EMULATOR "the ${PEL_DEBIAN_ARCH} C library (Debian's cross packages) is not in /usr/${pel_arch_triplet}")
else()
  # The tests' folders on a tmpfs: a 32-bit program under QEMU's user mode
  # cannot list a folder of the host's ext4 (64-bit offsets overflow its
  # readdir), which a 32-bit kernel would have given it in 32 bits.
  set(CMAKE_CROSSCOMPILING_EMULATOR env TMPDIR=/dev/shm ${PEL_QEMU_USER} -L /usr/${pel_arch_triplet})
endif()
