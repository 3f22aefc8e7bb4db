#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks, builds the native program, the
# Windows .exe, a sanitizer build and the fuzz targets, and runs every test.
# Needs no terminal and no input.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

source scripts/packages.sh
# The QEMU machines download Debian's i386 and arm64 packages (kernels, Wine,
# busybox): both architectures in apt's lists, fetched with the rest.
ensure_foreign_lists i386 arm64
ensure_packages cmake ninja-build g++ libgtest-dev python3 g++-mingw-w64-x86-64-posix \
  binutils-mingw-w64-x86-64 g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine64 \
  clang libclang-rt-14-dev qemu-system-x86 busybox-static xvfb xdotool x11-apps netpbm \
  openssl osslsigncode llvm-14 qemu-user libc6-arm64-cross qemu-system-arm
ensure_npm

# Wine's 32-bit side runs the 32-bit .exe on this machine only where its
# kernel runs 32-bit x86 programs; where it does not, installing it would leave
# the wine command unable to start anything. The QEMU machine step below runs
# the 32-bit .exe under 32-bit Wine either way.
if python3 tests/release/i386_probe.py; then
  ensure_packages wine32:i386
else
  echo "== this machine runs no 32-bit x86 programs: the 32-bit .exe runs in the QEMU machine step only"
fi

jobs=$(nproc)
# Each step's heading carries the time since the start, so a slow step shows.
step() { printf '== [%dm%02ds] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$*"; }

step "Windows build"
cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build build-win -j "$jobs"

step "pelupdate.exe imports"
imports=$(x86_64-w64-mingw32-objdump -p build-win/pelupdate.exe | sed -n 's/^\s*DLL Name: //p')
echo "$imports"
if grep -qi 'ftd2xx' <<<"$imports"; then
  echo "pelupdate.exe imports the D2XX library at load time; it must load it at run time" >&2
  exit 1
fi

step "native build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPEL_WINDOWS_BUILD_DIR="$root/build-win" >/dev/null
cmake --build build -j "$jobs"

step "sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEL_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"

step "fuzz build (clang, libFuzzer)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPEL_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$jobs"

step "tests under the sanitizers"
ctest --test-dir build-asan --output-on-failure -j "$jobs" \
  -R '^(updater_tests|sim_tests|platform_tests|tty_tests|pelfwu_tests|e2e_native)$'

step "fuzzing, each target for a bounded time"
if ! ctest --test-dir build-fuzz -j "$jobs" -V >build-fuzz/fuzz.log 2>&1; then
  tail -n 100 build-fuzz/fuzz.log
  echo "a fuzz target failed; its input is in build-fuzz/tests/fuzz/scratch_*/" >&2
  exit 1
fi
grep -E '^[0-9]+: (Done [0-9]+ runs|stat::number_of_executed_units)' build-fuzz/fuzz.log || true

step "tests"
ctest --test-dir build --output-on-failure -j "$jobs"

step "Linux arm64 (Zig toolchain): the in-process suites under QEMU's user mode"
PEL_ZIG_HOME=$(bash scripts/zig.sh)
export PEL_ZIG_HOME
cmake -S . -B build-arm64 -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/zig-aarch64-linux.cmake" >/dev/null
cmake --build build-arm64 -j "$jobs"
ctest --test-dir build-arm64 --output-on-failure -j "$jobs"

step "release: archives built, tested as shipped, and built again elsewhere to the same bytes"
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
# Both builds take their sources from one copy of the work tree, each in a
# folder of its own; the second in one whose path holds a space and non-ASCII
# letters, as a maker's own folders may.
copy=$(mktemp -d "${TMPDIR:-/tmp}/pelupdate release ü-XXXXXX")
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\0' "$f"; done |
  tar --null -T - -cf "$copy/sources.tar"
rm -rf build-release/sources "$copy/sources"
mkdir -p build-release/sources "$copy/sources"
tar -xf "$copy/sources.tar" -C build-release/sources
tar -xf "$copy/sources.tar" -C "$copy/sources"
bash build-release/sources/scripts/release.sh --build "$root/build-release" \
  --out "$root/build-release/dist" --sim
# The second build runs beside the archive tests, on one core.
nice bash "$copy/sources/scripts/release.sh" --build "$copy/build" --out "$copy/dist" \
  --jobs 1 >"$copy/again.log" 2>&1 &
second=$!
python3 tests/release/release_test.py --dist build-release/dist \
  --sim-native build/sim --sim-x64 build-release/windows-x64/sim/FTD2XX.DLL \
  --sim-x86 build-release/windows-x86/sim/FTD2XX.DLL --x86-build build-release/windows-x86 \
  --pelfwu-debian build/pelfwu
if ! wait "$second"; then
  cat "$copy/again.log"
  echo "the second release build failed" >&2
  exit 1
fi
if ! diff build-release/dist/SHA256SUMS "$copy/dist/SHA256SUMS"; then
  echo "two release builds of the same sources differ" >&2
  exit 1
fi
cat build-release/dist/SHA256SUMS
rm -rf "$copy"

step "signed release: release.sh --sign over the same build folders, with a throwaway certificate"
python3 tests/release/sign_test.py --release-script build-release/sources/scripts/release.sh \
  --build build-release --unsigned build-release/dist --out build-release/dist-signed \
  --sim-x64 build-release/windows-x64/sim/FTD2XX.DLL --sim-x86 build-release/windows-x86/sim/FTD2XX.DLL

step "the page in the browser: the web archive's page in Debian's Chromium against the simulated device"
ensure_packages chromium
node tests/web/web_test.mjs --zip build-release/dist/pelupdate-*-web.zip --device build/tests/pty_device \
  --playwright "$(bash scripts/playwright.sh)" --out build-release/web-test

# The Wine machines: the 32-bit pelupdate.exe under 32-bit Wine and the ARM64
# one under arm64 Wine, side by side, one processor each.
step "the 32-bit pelupdate.exe under 32-bit Wine and the ARM64 one under arm64 Wine, in QEMU machines (kernels and Wine cached in ~/.cache)"
wine_arm64_log=build-release/wine-arm64.log
python3 tests/release/wine_in_vm.py --arch arm64 --dist build-release/dist \
  --sim build-release/windows-arm64/sim/FTD2XX.DLL >"$wine_arm64_log" 2>&1 &
wine_arm64=$!
wine_x86_status=0
python3 tests/release/wine_in_vm.py --arch x86 --dist build-release/dist \
  --sim build-release/windows-x86/sim/FTD2XX.DLL || wine_x86_status=$?
wine_arm64_status=0
wait "$wine_arm64" || wine_arm64_status=$?
echo "-- the ARM64 machine:"
cat "$wine_arm64_log"
if [[ $wine_x86_status -ne 0 || $wine_arm64_status -ne 0 ]]; then
  echo "a Wine machine test failed" >&2
  exit 1
fi

step "real-driver test on arm64: the archive's arm64 pelupdate against ftdi_sio in an aarch64 QEMU machine"
arm64=$(mktemp -d /tmp/pelupdate-arm64-XXXXXX)
tar -xzf build-release/dist/pelupdate-*-linux-arm64.tar.gz -C "$arm64" --strip-components=1
python3 tests/kernel/kernel_test.py --arch aarch64 --pelupdate "$arm64/pelupdate" \
  --device build/tests/pty_device
rm -rf "$arm64"

step "real-driver test: pelupdate against ftdi_sio in a QEMU machine (kernel cached in ~/.cache)"
python3 tests/kernel/kernel_test.py --pelupdate build/pelupdate --device build/tests/pty_device

step "the page in headless Chromium in the QEMU machine, over ftdi_sio and udev, the port granted by policy (kernel cached in ~/.cache)"
python3 tests/web/browser_in_vm.py --zip build-release/dist/pelupdate-*-web.zip \
  --device build/tests/pty_device --playwright "$(bash scripts/playwright.sh)"

step "vendor-library test: pelupdate with FTDI's libftd2xx.so in the same QEMU machine, and the simulated library held against it (library cached in ~/.cache)"
python3 tests/vendor/vendor_test.py --pelupdate build/pelupdate --device build/tests/pty_device \
  --probe build/tests/d2xx_probe --sim-library build/sim/libftd2xx.so
step "done"
