#!/usr/bin/env bash
# The test command: installs what a fresh Debian machine lacks, builds
# everything and runs every test. Needs no terminal and no input. Each step's
# heading shows the time since the start; the last line, the total. The
# headings, with their times, are also written to build-logs/step-times.txt,
# the one place the step times are kept. Steps:
#   what the first builds need, installed first; beside the builds, the
#     rest of the packages (the cross builds' first), and what the machines
#     and the page download
#   the page's FTDI driver over WebUSB, its unit tests under Node
#   native build
#   the docs against the programs: options against each --help, links,
#     the guides' examples run, the archives' texts and manual pages made
#   beside the steps from here, at the lowest priority: for each target of
#     packaging/targets.txt tested "qemu-user" the in-process suites built
#     with its toolchain, under QEMU's user mode; and the release's archives
#   Windows build (x86-64), and what pelupdate.exe imports
#   sanitizer build, fuzz build
#   the native suites under the sanitizers; beside them, each fuzz target
#     for a bounded time
#   every native test (ctest: the suites, the programs in pseudo-terminals,
#     the Windows build under Wine, the double-click under Wine on Xvfb)
#   the release: every archive tested as shipped; beside this step and the
#     four after it, built again in another folder to the same bytes, and
#     the Wine prefixes no machine has cached yet made in machines of their
#     own
#   the signed release
#   the release built with the maker's keys, its programs given signed and
#     unsigned update files
#   the gateway: Debian's mender and swupdate with the archive's gateway/ and
#     pelstation, in namespaces of their own; alongside it, the page in the
#     browser: the web archive's page in Debian's Chromium (its scenarios
#     and its own cases in two runs side by side)
#   the machine tests in QEMU machines (the targets' "wine-vm", "kernel-vm",
#     "vendor-vm", "batch-vm", "gateway-vm", and the page in headless
#     Chromium over ftdi_sio): one boot per architecture where the
#     processors allow, side by side
# A step that runs no test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

source scripts/packages.sh
source scripts/targets.sh
# The QEMU machines download Debian's packages of the targets' architectures
# (kernels, Wine, busybox): those in apt's lists, fetched with the rest.
ensure_foreign_lists $(targets | awk '{ print $4 }' | sort -u | grep -vx "$(dpkg --print-architecture)")
# What the native, sanitizer and fuzz builds need, and the busybox that the
# downloads beside them use; the rest is installed beside those builds
# (install_rest below).
ensure_packages cmake ninja-build g++ libgtest-dev python3 clang libclang-rt-14-dev llvm-14 \
  nlohmann-json3-dev libcli11-dev busybox-static groff-base
ensure_npm

# Every build compiles Zig code (the signature check), with the pinned Zig.
PEL_ZIG_HOME=$(bash scripts/zig.sh)
export PEL_ZIG_HOME

# What the cross builds need (mingw-w64; QEMU and the targets' C libraries,
# packaging/arches.txt), then the rest (Wine, the gateway's update engines,
# Chromium). On a fresh machine this is minutes of downloading and
# unpacking: it runs beside the first builds, the cross builds' part first,
# so that they and the release start beside the sanitizer build.
install_for_cross() {
  ensure_packages g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 g++-mingw-w64-i686-posix \
    binutils-mingw-w64-i686
  # The machines boot a kernel with no display, network or firmware of
  # their own choosing; qemu-user runs the suites by name, not through the
  # kernel's binfmt (which qemu-user-binfmt would register system-wide).
  ensure_packages --no-recommends $(arch_packages)
}
install_rest() {
  # Wine runs console programs here, on a virtual X display, and Chromium
  # runs headless: without the graphics drivers, codecs, printing and
  # desktop services they recommend (about 170 packages), but with the fonts
  # they draw their windows and pages in.
  ensure_packages --no-recommends wine wine64 fonts-wine xvfb xdotool x11-apps netpbm openssl osslsigncode
  # The gateway tests' update engines, as a gateway runs them.
  ensure_packages mender-client mender-artifact swupdate cpio util-linux
  # Wine's 32-bit side runs the 32-bit .exe on this machine only where its
  # kernel runs 32-bit x86 programs; where it does not, installing it would
  # leave the wine command unable to start anything. The QEMU machine step
  # runs the 32-bit .exe under 32-bit Wine either way.
  # It runs console programs only: without the graphics, sound and codecs
  # that 32-bit Wine recommends (about 130 packages).
  if python3 tests/release/i386_probe.py; then
    ensure_packages --no-recommends wine32:i386
  else
    echo "== this machine runs no 32-bit x86 programs: the 32-bit .exe runs in the QEMU machine step only"
  fi
  # The page's tests; udev too, which Chromium only recommends: the browser's
  # machine runs this machine's Chromium and udev (udev lists the adapter's
  # port for Chromium).
  ensure_packages --no-recommends chromium fonts-liberation udev
}

jobs=$(nproc)
# Each step's heading carries the time since the start, so a slow step shows;
# once build-logs/ is made, each heading also goes to step-times.txt there.
step() {
  local heading
  heading=$(printf '== [%dm%02ds] %s' $((SECONDS / 60)) $((SECONDS % 60)) "$*")
  echo "$heading"
  if [[ -n ${step_times:-} ]]; then echo "$heading" >>"$step_times"; fi
}

# The targets a build's tests run, each test named for its program: for a
# build that runs only those.
suite_targets() { ctest --test-dir "$1" -N | sed -n 's/^ *Test *#[0-9]*: //p'; }

# Steps that need processor time run beside steps that mostly wait (on a
# simulated device's pace, on Wine), at the lowest priority: they take what
# the waiting steps leave, and slow none of their timings. Each writes a log
# of its own, shown whole when it fails.
logs=$root/build-logs
rm -rf "$logs"
mkdir -p "$logs"
# Not exported: a job beside has a clock of its own, which is not the command's.
step_times=$logs/step-times.txt
# A job beside others runs a command or one of this script's functions (in
# the new shell, with what they use exported). Two steps that both mostly
# wait run alongside each other, at one priority.
declare -A beside_pid=()
beside() {
  step "beside the next steps: $1"
  python3 scripts/lowest_priority.py bash -euo pipefail -c '"$@"' "$1" "${@:2}" \
    >"$logs/$1.log" 2>&1 &
  beside_pid[$1]=$!
}
alongside() {
  step "alongside the next step: $1"
  "${@:2}" >"$logs/$1.log" 2>&1 &
  beside_pid[$1]=$!
}
joined() {
  local name=$1
  if ! wait "${beside_pid[$name]}"; then
    unset 'beside_pid[$name]'
    cat "$logs/$name.log"
    echo "$name failed" >&2
    exit 1
  fi
  unset 'beside_pid[$name]'
  step "$name: done"
}
# A job still running when the command ends (a step failed) ends with it: a
# job beside is a session of its own, which a Ctrl+C does not reach.
stop_jobs() {
  local pid
  for pid in "${beside_pid[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
}
trap stop_jobs EXIT

# What the machines and the page download (kernels, Wine, FTDI's library,
# playwright-core, axe-core), fetched beside the builds: the network's time
# then overlaps theirs rather than adding to the last steps'.
downloads() {
  python3 tests/machine/machines.py --fetch
  bash scripts/playwright.sh
  bash scripts/axe.sh
}
export -f downloads
beside downloads downloads
alongside cross-packages install_for_cross

step "the page's FTDI driver over WebUSB: its unit tests under Node"
node --test tests/web/ftdi_usb_test.mjs

step "native build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPEL_WINDOWS_BUILD_DIR="$root/build-win" >/dev/null
cmake --build build -j "$jobs"

step "the docs: options against each program's --help, links, examples run, archive texts, manual pages"
python3 tests/docs/doc_check.py --build build --step-times "$step_times"

joined cross-packages
alongside packages install_rest
# The release's targets (packaging/targets.txt) say how each is tested.
qemu_user() {
  local name toolchain rows=0
  while read -r name toolchain _; do
    rows=$((rows + 1))
    step "$name: the in-process suites built with the release's toolchain, under QEMU's user mode"
    # A build whose tests cannot run stops at configure (no emulator).
    # Optimised and stripped as the release builds it: the code that ships,
    # and Zig's runtimes for the target compiled once for both builds.
    cmake -S . -B "build-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXE_LINKER_FLAGS=-s \
      -DCMAKE_TOOLCHAIN_FILE="$root/$toolchain" >/dev/null
    cmake --build "build-$name" -j "$jobs" --target $(suite_targets "build-$name")
    ctest --test-dir "build-$name" --output-on-failure --no-tests=error -j "$jobs"
  done < <(targets qemu-user)
  [[ $rows -gt 0 ]] || { echo "no target is tested under QEMU's user mode" >&2; return 1; }
}
export -f step suite_targets targets qemu_user
export jobs root pel_targets_py
beside qemu-user qemu_user

# The release's archives, built beside every step up to the release's tests.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
# Both release builds take their sources from one copy of the work tree, each
# in a folder of its own; the second in one whose path holds a space and
# non-ASCII letters, as a maker's own folders may.
copy=$(mktemp -d "${TMPDIR:-/tmp}/pelupdate release ü-XXXXXX")
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\0' "$f"; done |
  tar --null -T - -cf "$copy/sources.tar"
rm -rf build-release/sources "$copy/sources"
mkdir -p build-release/sources "$copy/sources"
tar -xf "$copy/sources.tar" -C build-release/sources
tar -xf "$copy/sources.tar" -C "$copy/sources"
beside release bash build-release/sources/scripts/release.sh --build "$root/build-release" \
  --out "$root/build-release/dist" --sim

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

step "sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEL_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"

step "fuzz build (clang, libFuzzer)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPEL_FUZZ=ON >/dev/null
# What the fuzz tests run, not the tools beside them.
cmake --build build-fuzz -j "$jobs" --target $(suite_targets build-fuzz)

joined packages
fuzzing() {
  if ! ctest --test-dir build-fuzz --no-tests=error -j "$jobs" -V; then
    echo "a fuzz target failed; its input is in build-fuzz/tests/fuzz/scratch_*/" >&2
    return 1
  fi
}
export -f fuzzing
# Beside the sanitizer suites, which mostly wait on the simulated device.
beside fuzzing fuzzing

step "tests under the sanitizers"
# Each suite named must be in the build: a renamed one is an error, not one
# suite fewer.
asan_suites=(updater_tests signature_tests sim_tests platform_tests tty_tests pelfwu_tests e2e_native
  pelstation_native)
asan_listed=$(ctest --test-dir build-asan -N | sed -n 's/^ *Test *#[0-9]*: //p')
for suite in "${asan_suites[@]}"; do
  grep -qxF "$suite" <<<"$asan_listed" || { echo "no suite $suite in build-asan" >&2; exit 1; }
done
# Two cases of a suite at a time: a program under the sanitizers needs
# several times the processor time it needs without.
PEL_CASES_JOBS=2 ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs" \
  -R "^($(IFS='|'; echo "${asan_suites[*]}"))\$"

step "tests"
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"

joined fuzzing
grep -E '^[0-9]+: (Done [0-9]+ runs|stat::number_of_executed_units)' "$logs/fuzzing.log" || true
joined qemu-user
grep -E '^== |tests passed' "$logs/qemu-user.log"

step "release: archives tested as shipped, and built again elsewhere to the same bytes"
joined release
# The Wine prefixes that no machine has cached yet, each made in a machine of
# its own beside the steps from here, with the time they leave: wineboot
# under TCG would otherwise hold up a lane of the machine step for minutes.
# A machine that needs one still being made waits for it.
joined downloads
beside wine-prefixes python3 tests/machine/machines.py --wine-prefixes --device build/tests/pty_device
# The second build runs beside the archive tests and the steps after them,
# up to the machines.
beside second-release bash "$copy/sources/scripts/release.sh" --build "$copy/build" --out "$copy/dist"
python3 tests/release/release_test.py --dist build-release/dist --build build-release \
  --sim-native build/sim --pelfwu-debian build/pelfwu \
  --console-key build-win/tests/windows/console_key.exe
cat build-release/dist/SHA256SUMS

step "signed release: release.sh --sign over the same build folders, with a throwaway certificate"
python3 tests/release/sign_test.py --release-script build-release/sources/scripts/release.sh \
  --build build-release --unsigned build-release/dist --out build-release/dist-signed

step "release with the maker's keys: release.sh --maker-key, twice, over the same build folders;" \
  "signed and unsigned files through the shipped programs"
keys=$root/build-release/maker-keys
rm -rf "$keys"
mkdir -p "$keys"
for k in maker-a maker-b stranger; do
  openssl genpkey -algorithm ed25519 -out "$keys/$k.pem"
  openssl pkey -in "$keys/$k.pem" -pubout -out "$keys/$k.pub.pem"
done
bash build-release/sources/scripts/release.sh --build "$root/build-release" \
  --out "$root/build-release/dist-keys" --sim \
  --maker-key "$keys/maker-a.pub.pem" --maker-key "$keys/maker-b.pub.pem" >build-release/keys.log 2>&1 ||
  { cat build-release/keys.log; exit 1; }
python3 tests/release/maker_key_test.py --dist build-release/dist-keys --build build-release \
  --sim-native build/sim --keys "$keys" --unkeyed-dist build-release/dist

# The gateway: the real mender and swupdate install updates through the
# x86-64 archive's gateway/ and pelstation, each in namespaces of its own;
# alongside the page in the browser.
gateway_cases() {
  local gateway
  gateway=$(mktemp -d /tmp/pelupdate-gateway-XXXXXX)
  tar -xzf build-release/dist/pelupdate-*-linux-x86_64.tar.gz -C "$gateway" --strip-components=1
  mkdir "$gateway/keyed"
  tar -xzf build-release/dist-keys/pelupdate-*-linux-x86_64.tar.gz -C "$gateway/keyed" --strip-components=1
  python3 tests/gateway/gateway_test.py --gateway "$gateway/gateway" --pelfwu "$gateway/pelfwu" \
    --pelstation "$gateway/pelstation" --sim-library build/sim/libftd2xx.so --work "$gateway/cases" \
    --maker-key "$keys/maker-a.pem" --keyed-pelstation "$gateway/keyed/pelstation" \
    --keyed-gateway "$gateway/keyed/gateway"
  rm -rf "$gateway"
}
alongside gateway gateway_cases

step "the page in the browser: the web archive's page in Debian's Chromium against the simulated device"
# The scenarios and the page's own cases side by side, each run with a
# device and a browser of its own: both mostly wait on the device's pace.
web_test() {
  node tests/web/web_test.mjs --device build/tests/pty_device --playwright "$(bash scripts/playwright.sh)" \
    --axe "$(bash scripts/axe.sh)" "$@"
}
alongside page-updates web_test --zip build-release/dist/pelupdate-*-web.zip --part updates \
  --out build-release/web-test
web_test --zip build-release/dist/pelupdate-*-web.zip --part page --out build-release/web-test-page
# The page of the release with the maker's keys, given signed and unsigned files.
web_test --zip build-release/dist-keys/pelupdate-*-web.zip --keys "$keys" --out build-release/web-test-keys
joined page-updates
grep -E '^(ok|FAIL) |cases, ' "$logs/page-updates.log"
joined gateway
tail -n 3 "$logs/gateway.log"

step "the second release build, to the same bytes"
joined second-release
if ! diff build-release/dist/SHA256SUMS "$copy/dist/SHA256SUMS"; then
  echo "two release builds of the same sources differ" >&2
  exit 1
fi
rm -rf "$copy"

# Every machine test (tests/machine/machines.py: the Windows programs under
# Wine, the Linux programs against the real ftdi_sio driver and FTDI's own
# library, pelstation under the gateway's engines, the page in Chromium):
# descriptions booted together, one boot for each architecture wherever
# their processors allow; two boots at a time, side by side (a third would
# slow the others past their programs' timeouts on two processors).
step "QEMU machines, two at a time:" \
  "$(python3 tests/machine/machines.py --boots | awk '{ printf "[%s %s: %s] ", $1, $2, $3 }')" \
  "(kernels, Wine and FTDI's library cached in ~/.cache)"
machine_pids=()
running() {
  local n=0 entry
  for entry in "${machine_pids[@]}"; do kill -0 "${entry%%:*}" 2>/dev/null && n=$((n + 1)); done
  echo "$n"
}
while read -r arch boot _; do
  while [[ $(running) -ge 2 ]]; do sleep 1; done
  python3 tests/machine/machines.py --arch "$arch" --boot "$boot" --dist build-release/dist \
    --build build-release --device build/tests/pty_device --probe build/tests/d2xx_probe \
    --sim-library build/sim/libftd2xx.so --web build-release/dist/pelupdate-*-web.zip \
    --playwright "$(bash scripts/playwright.sh)" </dev/null >"build-release/machines-$arch-$boot.log" 2>&1 &
  machine_pids+=("$!:$arch-$boot")
done < <(python3 tests/machine/machines.py --boots)
[[ ${#machine_pids[@]} -gt 0 ]] || { echo "no machine test to boot" >&2; exit 1; }
machines_failed=
for entry in "${machine_pids[@]}"; do
  wait "${entry%%:*}" || machines_failed+=" ${entry#*:}"
  echo "-- ${entry#*:}:"
  cat "build-release/machines-${entry#*:}.log"
done
if [[ -n $machines_failed ]]; then
  echo "a machine test failed:$machines_failed" >&2
  exit 1
fi
joined wine-prefixes
cat "$logs/wine-prefixes.log"
step "done: $((SECONDS / 60)) min $((SECONDS % 60)) s in all"
