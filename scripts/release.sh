#!/usr/bin/env bash
# Makes a release of the checked-out commit: installs what a fresh Debian
# machine lacks, builds pelupdate and pelfwu for Windows x64, x86 and ARM64 and
# for Linux x86-64 and arm64, and writes into dist/ one archive for each,
#   pelupdate-VERSION-windows-{x64,x86,arm64}.zip,
#   pelupdate-VERSION-linux-{x86_64,arm64}.tar.gz, and SHA256SUMS.
# VERSION is the CMake project version. The same commit gives the same bytes
# wherever and whenever it is built: no time stamps or build paths in the
# binaries, and archive entries in a fixed order with the commit's time
# (SOURCE_DATE_EPOCH, taken from git unless set) and a fixed owner.
#   scripts/release.sh [--out DIR] [--build DIR] [--jobs N] [--sim]
# --build: the build folders' parent (default build-release); --sim: also build
# the simulated adapter library in each, for the archive tests.
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
out=$root/dist
build=$root/build-release
sim=false
jobs=$(nproc)
while [[ $# -gt 0 ]]; do
  case "$1" in
    --out) out=$(realpath -m "$2"); shift 2 ;;
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --sim) sim=true; shift ;;
    *) echo "usage: scripts/release.sh [--out DIR] [--build DIR] [--jobs N] [--sim]" >&2; exit 2 ;;
  esac
done
cd "$root"

source scripts/packages.sh
ensure_packages cmake ninja-build g++ python3 git \
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686 llvm-14
ensure_npm

if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH
export TZ=UTC LC_ALL=C
umask 022

# The release's targets, one a line: the archive's name after
# pelupdate-VERSION- and the CMake toolchain file. Windows targets go into a zip
# with CR LF text, the others into a tarball with one top folder.
targets=(
  "windows-x64 cmake/mingw-w64-x86_64.cmake"
  "windows-x86 cmake/mingw-w64-i686.cmake"
  "windows-arm64 cmake/zig-aarch64-windows.cmake"
  "linux-x86_64 cmake/zig-x86_64-linux.cmake"
  "linux-arm64 cmake/zig-aarch64-linux.cmake"
)

# The pinned Zig toolchain, for Windows on Arm and for Linux programs that need
# no C library newer than 2.17.
PEL_ZIG_HOME=$(bash scripts/zig.sh)
export PEL_ZIG_HOME
echo "== toolchains: Debian's mingw-w64 $(x86_64-w64-mingw32-g++-posix -dumpversion)," \
  "Zig $("$PEL_ZIG_HOME/package/zig" version) ($PEL_ZIG_HOME)"

# Release builds: optimised, stripped, sources named relative to the
# repository. Everything the programs need but the C library (Linux) or the
# system DLLs (Windows) is linked in.
release_flags=(-DCMAKE_BUILD_TYPE=Release -DPEL_BUILD_TESTS=OFF -DPEL_RELATIVE_SOURCE_PATHS=ON
  -DCMAKE_EXE_LINKER_FLAGS=-s)
build_one() {
  local dir=$build/$1
  # A build folder made from sources elsewhere, or with another compiler, is made anew.
  if [[ -f $dir/CMakeCache.txt ]] &&
     { ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$dir/CMakeCache.txt" ||
       ! grep -qxF "CMAKE_TOOLCHAIN_FILE:FILEPATH=$root/$2" "$dir/CMakeCache.txt"; }; then
    rm -rf "$dir"
  fi
  cmake -S . -B "$dir" -G Ninja "${release_flags[@]}" "-DCMAKE_TOOLCHAIN_FILE=$root/$2" >/dev/null
  local programs=(pelupdate pelfwu)
  $sim && programs+=(ftd2xx_sim)
  cmake --build "$dir" -j "$jobs" --target "${programs[@]}"
}
for target in "${targets[@]}"; do
  read -r name toolchain <<<"$target"
  echo "== release build: $name"
  build_one "$name" "$toolchain"
done

version=$("$build/linux-x86_64/pelfwu" --version | sed -n 's/^pelfwu //p')
[[ -n $version ]] || { echo "pelfwu --version printed no version" >&2; exit 1; }

mkdir -p "$out"
rm -f "$out"/pelupdate-*.zip "$out"/pelupdate-*.tar.gz "$out/SHA256SUMS"
name=pelupdate-$version
archive=(python3 packaging/archive.py --mtime "$SOURCE_DATE_EPOCH" --version "$version")
archives=()
for target in "${targets[@]}"; do
  read -r kind _ <<<"$target"
  dir=$build/$kind
  case $kind in
    windows-*)
      archives+=("$name-$kind.zip")
      "${archive[@]}" --crlf "$out/$name-$kind.zip" \
        pelupdate.exe="$dir/pelupdate.exe" pelfwu.exe="$dir/pelfwu.exe" \
        README.txt=packaging/README.txt ;;
    *)
      archives+=("$name-$kind.tar.gz")
      "${archive[@]}" --top "$name-$kind" "$out/$name-$kind.tar.gz" \
        pelupdate="$dir/pelupdate" pelfwu="$dir/pelfwu" README.txt=packaging/README.txt ;;
  esac
done
(cd "$out" && sha256sum "${archives[@]}" >SHA256SUMS)

echo "== $out"
(cd "$out" && ls -l "$name"-* && cat SHA256SUMS)
