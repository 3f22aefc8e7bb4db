"""The test command's steps, in the order scripts/run_steps.py starts them.

Each step: its name (its log is build-logs/NAME.log), the heading it prints,
what it needs (steps whose outputs it reads), what it comes after (steps it
waits for only so that the two processors are not asked for more than they
give; both are taken as done by --only and --from), whether it computes or
waits, whether it runs beside the steps after it, and its command (bash, run
from the top of the tree after PRELUDE, with the variables of VARIABLES).

A step that runs beside the next ones and computes runs at the lowest
priority: it takes what the steps that mostly wait (on a simulated device's
pace, on Wine, on downloads of packages) leave, and slows none of their
timings. A step that runs no test fails: each ctest call says
--no-tests=error, and the loops over targets and machines fail when empty.
"""
from dataclasses import dataclass

COMPUTE = "compute"
WAIT = "wait"

# Given to every step's command as environment variables (and to the
# commands of the machine step's parts), each a folder under the top of the
# tree, given as a full path; $root is the top of the tree and $jobs the
# number of processors.
VARIABLES = {
    "logs": "build-logs",
    "dist": "build-release/dist",
    "dist_signed": "build-release/dist-signed",
    "dist_keys": "build-release/dist-keys",
    "keys": "build-release/maker-keys",
    # The second release build takes its sources from a copy of its own, in a
    # folder whose path holds a space and non-ASCII letters, as a maker's own
    # folders may.
    "second": "build-second/pelupdate release ü",
}

# Sourced before every command: the package and target helpers, and the small
# functions more than one step uses.
PRELUDE = r"""
set -euo pipefail
source scripts/packages.sh
source scripts/targets.sh
# A heading inside a step's log, with the step's own time.
step() { printf '== [%dm%02ds] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$*"; }
# The targets a build's tests run, each test named for its program: for a
# build that runs only those.
suite_targets() { ctest --test-dir "$1" -N | sed -n 's/^ *Test *#[0-9]*: //p'; }
# The page in Debian's Chromium against the simulated device.
web_test() {
  node tests/web/web_test.mjs --device build/tests/pty_device --playwright "$(bash scripts/playwright.sh)" \
    --axe "$(bash scripts/axe.sh)" "$@"
}
"""


@dataclass
class Step:
    name: str
    heading: str
    kind: str
    command: str
    needs: tuple = ()
    after: tuple = ()
    beside: bool = False
    # Run on the step's log once it has passed, for the console.
    summary: str = ""
    # A step in parts: this command prints one line per part, whose words are
    # given to the command as $1, $2...; at most at_once parts run together,
    # each with a log of its own (build-logs/NAME-WORD-WORD.log).
    parts: str = ""
    at_once: int = 1


STEPS = [
    # What the machines and the page download (kernels, Wine, FTDI's library,
    # playwright-core, axe-core), fetched beside the builds: the network's
    # time then overlaps theirs rather than adding to the last steps'. The
    # unpacking computes.
    Step("downloads", "what the machines and the page download", COMPUTE, beside=True, command="""
python3 tests/machine/machines.py --fetch
bash scripts/playwright.sh
bash scripts/axe.sh
"""),
    # The cross builds' packages, beside the first builds, so that they and
    # the release start beside the sanitizer build.
    Step("cross-packages", "what the cross builds need: mingw-w64, QEMU, the targets' C libraries",
         WAIT, beside=True, command="""
ensure_packages g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 g++-mingw-w64-i686-posix \\
  binutils-mingw-w64-i686
# The machines boot a kernel with no display, network or firmware of their
# own choosing; qemu-user runs the suites by name, not through the kernel's
# binfmt (which qemu-user-binfmt would register system-wide).
ensure_packages --no-recommends $(arch_packages)
"""),
    Step("webusb-unit", "the page's FTDI driver over WebUSB: its unit tests under Node", COMPUTE,
         command="node --test tests/web/ftdi_usb_test.mjs"),
    Step("native-build", "native build", COMPUTE, command="""
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \\
  -DPEL_WINDOWS_BUILD_DIR="$root/build-win" >/dev/null
cmake --build build -j "$jobs"
"""),
    Step("docs", "the docs: options against each program's --help, links, examples run, archive texts, "
         "manual pages", COMPUTE, needs=("native-build",), command="""
python3 tests/docs/doc_check.py --build build --step-times "$logs/step-times.txt"
"""),
    Step("packages", "the rest of the packages: Wine, the gateway's update engines, Chromium", WAIT,
         beside=True, after=("cross-packages",), command="""
# Wine runs console programs here, on a virtual X display, and Chromium runs
# headless: without the graphics drivers, codecs, printing and desktop
# services they recommend (about 170 packages), but with the fonts they draw
# their windows and pages in.
ensure_packages --no-recommends wine wine64 fonts-wine xvfb xdotool x11-apps netpbm openssl osslsigncode
# The gateway tests' update engines, as a gateway runs them.
ensure_packages mender-client mender-artifact swupdate cpio util-linux
# Wine's 32-bit side runs the 32-bit .exe on this machine only where its
# kernel runs 32-bit x86 programs; where it does not, installing it would
# leave the wine command unable to start anything. The QEMU machine step runs
# the 32-bit .exe under 32-bit Wine either way. It runs console programs
# only: without the graphics, sound and codecs that 32-bit Wine recommends
# (about 130 packages).
if python3 tests/release/i386_probe.py; then
  ensure_packages --no-recommends wine32:i386
else
  echo "== this machine runs no 32-bit x86 programs: the 32-bit .exe runs in the QEMU machine step only"
fi
# The page's tests; udev too, which Chromium only recommends: the browser's
# machine runs this machine's Chromium and udev (udev lists the adapter's port
# for Chromium).
ensure_packages --no-recommends chromium fonts-liberation udev
"""),
    # For each target of packaging/targets.txt tested "qemu-user".
    Step("qemu-user", "the in-process suites built with the release's toolchain, under QEMU's user mode",
         COMPUTE, beside=True, needs=("cross-packages",), summary="grep -E '^== |tests passed' \"$log\"",
         command="""
rows=0
while read -r name toolchain _; do
  rows=$((rows + 1))
  step "$name: the in-process suites built with the release's toolchain, under QEMU's user mode"
  # A build whose tests cannot run stops at configure (no emulator).
  # Optimised and stripped as the release builds it: the code that ships, and
  # Zig's runtimes for the target compiled once for both builds.
  cmake -S . -B "build-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXE_LINKER_FLAGS=-s \\
    -DCMAKE_TOOLCHAIN_FILE="$root/$toolchain" >/dev/null
  cmake --build "build-$name" -j "$jobs" --target $(suite_targets "build-$name")
  ctest --test-dir "build-$name" --output-on-failure --no-tests=error -j "$jobs"
done < <(targets qemu-user)
[[ $rows -gt 0 ]] || { echo "no target is tested under QEMU's user mode" >&2; exit 1; }
"""),
    # Both release builds take their sources from one copy of the work tree,
    # each in a folder of its own.
    Step("sources", "the release's sources: one copy of the work tree for both release builds", COMPUTE,
         command="""
rm -rf build-release/sources "$second"
mkdir -p build-release/sources "$second/sources"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\\0' "$f"; done |
  tar --null -T - -cf "$second/sources.tar"
tar -xf "$second/sources.tar" -C build-release/sources
tar -xf "$second/sources.tar" -C "$second/sources"
"""),
    # The release's archives, built beside every step up to the release's tests.
    Step("release", "the release's archives", COMPUTE, beside=True, needs=("sources", "cross-packages"),
         command="""
bash build-release/sources/scripts/release.sh --build "$root/build-release" --out "$dist" --sim
"""),
    Step("windows-build", "Windows build", COMPUTE, needs=("cross-packages",), command="""
cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=Release \\
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build build-win -j "$jobs"
"""),
    Step("windows-imports", "pelupdate.exe imports", COMPUTE, needs=("windows-build",), command="""
imports=$(x86_64-w64-mingw32-objdump -p build-win/pelupdate.exe | sed -n 's/^\\s*DLL Name: //p')
echo "$imports"
if grep -qi 'ftd2xx' <<<"$imports"; then
  echo "pelupdate.exe imports the D2XX library at load time; it must load it at run time" >&2
  exit 1
fi
"""),
    Step("asan-build", "sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer)", COMPUTE, command="""
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEL_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
"""),
    Step("fuzz-build", "fuzz build (clang, libFuzzer)", COMPUTE, command="""
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \\
  -DPEL_FUZZ=ON >/dev/null
# What the fuzz tests run, not the tools beside them.
cmake --build build-fuzz -j "$jobs" --target $(suite_targets build-fuzz)
"""),
    # Beside the sanitizer suites, which mostly wait on the simulated device.
    Step("fuzzing", "each fuzz target for a bounded time", COMPUTE, beside=True, needs=("fuzz-build",),
         after=("packages",),
         summary="grep -E '^[0-9]+: (Done [0-9]+ runs|stat::number_of_executed_units)' \"$log\" || true",
         command="""
if ! ctest --test-dir build-fuzz --no-tests=error -j "$jobs" -V; then
  echo "a fuzz target failed; its input is in build-fuzz/tests/fuzz/scratch_*/" >&2
  exit 1
fi
"""),
    Step("asan-tests", "tests under the sanitizers", WAIT, needs=("asan-build", "packages"), command="""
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
PEL_CASES_JOBS=2 ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs" \\
  -R "^($(IFS='|'; echo "${asan_suites[*]}"))\\$"
"""),
    Step("tests", "tests: the suites, the programs in pseudo-terminals, the Windows build under Wine, "
         "the double-click under Wine on Xvfb", WAIT, needs=("native-build", "windows-build", "packages"),
         command="""
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"
"""),
    # The Wine prefixes that no machine has cached yet, each made in a machine
    # of its own beside the steps from here, with the time they leave:
    # wineboot under TCG would otherwise hold up a lane of the machine step for
    # minutes. A machine that needs one still being made waits for it.
    Step("wine-prefixes", "the Wine prefixes no machine has cached yet, made in machines of their own",
         COMPUTE, beside=True, needs=("downloads", "native-build"), after=("fuzzing", "qemu-user", "release"),
         summary='cat "$log"', command="""
python3 tests/machine/machines.py --wine-prefixes --device build/tests/pty_device
"""),
    # Built again beside the archive tests and the steps after them, up to the
    # machines.
    Step("second-release", "the release built again in another folder", COMPUTE, beside=True,
         needs=("sources",), after=("release",), command="""
bash "$second/sources/scripts/release.sh" --build "$second/build" --out "$second/dist"
"""),
    Step("release-tests", "release: every archive tested as shipped", WAIT,
         needs=("release", "native-build", "windows-build"), command="""
python3 tests/release/release_test.py --dist "$dist" --build build-release \\
  --sim-native build/sim --pelfwu-debian build/pelfwu \\
  --console-key build-win/tests/windows/console_key.exe
cat "$dist/SHA256SUMS"
"""),
    Step("signed-release", "signed release: release.sh --sign over the same build folders, with a "
         "throwaway certificate", WAIT, needs=("release",), command="""
python3 tests/release/sign_test.py --release-script build-release/sources/scripts/release.sh \\
  --build build-release --unsigned "$dist" --out "$dist_signed"
"""),
    Step("maker-keys", "release with the maker's keys: release.sh --maker-key, twice, over the same build "
         "folders; signed and unsigned files through the shipped programs", WAIT,
         needs=("release", "native-build"), command="""
rm -rf "$keys"
mkdir -p "$keys"
for k in maker-a maker-b stranger; do
  openssl genpkey -algorithm ed25519 -out "$keys/$k.pem"
  openssl pkey -in "$keys/$k.pem" -pubout -out "$keys/$k.pub.pem"
done
bash build-release/sources/scripts/release.sh --build "$root/build-release" \\
  --out "$dist_keys" --sim \\
  --maker-key "$keys/maker-a.pub.pem" --maker-key "$keys/maker-b.pub.pem" \\
  >"$logs/maker-keys-release.log" 2>&1 || { cat "$logs/maker-keys-release.log"; exit 1; }
python3 tests/release/maker_key_test.py --dist "$dist_keys" --build build-release \\
  --sim-native build/sim --keys "$keys" --unkeyed-dist "$dist"
"""),
    # The real mender and swupdate install updates through the x86-64
    # archive's gateway/ and pelstation, each in namespaces of their own;
    # alongside the page in the browser.
    Step("gateway", "the gateway: Debian's mender and swupdate with the archive's gateway/ and pelstation",
         WAIT, beside=True, needs=("release", "maker-keys", "native-build"), summary='tail -n 3 "$log"',
         command="""
gateway=$(mktemp -d /tmp/pelupdate-gateway-XXXXXX)
tar -xzf "$dist"/pelupdate-*-linux-x86_64.tar.gz -C "$gateway" --strip-components=1
mkdir "$gateway/keyed"
tar -xzf "$dist_keys"/pelupdate-*-linux-x86_64.tar.gz -C "$gateway/keyed" --strip-components=1
python3 tests/gateway/gateway_test.py --gateway "$gateway/gateway" --pelfwu "$gateway/pelfwu" \\
  --pelstation "$gateway/pelstation" --sim-library build/sim/libftd2xx.so --work "$gateway/cases" \\
  --maker-key "$keys/maker-a.pem" --keyed-pelstation "$gateway/keyed/pelstation" \\
  --keyed-gateway "$gateway/keyed/gateway"
rm -rf "$gateway"
"""),
    # The scenarios and the page's own cases side by side, each run with a
    # device and a browser of its own: both mostly wait on the device's pace.
    Step("page-updates", "the page in the browser: its update scenarios", WAIT, beside=True,
         needs=("release", "native-build", "downloads"), summary="grep -E '^(ok|FAIL) |cases, ' \"$log\"",
         command="""
web_test --zip "$dist"/pelupdate-*-web.zip --part updates --out build-release/web-test
"""),
    Step("page", "the page in the browser: the web archive's page in Debian's Chromium against the "
         "simulated device", WAIT, needs=("release", "maker-keys", "native-build", "downloads"), command="""
web_test --zip "$dist"/pelupdate-*-web.zip --part page --out build-release/web-test-page
# The page of the release with the maker's keys, given signed and unsigned files.
web_test --zip "$dist_keys"/pelupdate-*-web.zip --keys "$keys" --out build-release/web-test-keys
"""),
    Step("same-bytes", "the second release build, to the same bytes", COMPUTE,
         needs=("release", "second-release"), after=("page-updates", "gateway"), command="""
if ! diff "$dist/SHA256SUMS" "$second/dist/SHA256SUMS"; then
  echo "two release builds of the same sources differ" >&2
  exit 1
fi
rm -rf "$second"
"""),
    # Every machine test (tests/machine/machines.py: the Windows programs under
    # Wine, the Linux programs against the real ftdi_sio driver and FTDI's own
    # library, pelstation under the gateway's engines, the page in Chromium):
    # descriptions booted together, one boot for each architecture wherever
    # their processors allow; two boots at a time, side by side (a third would
    # slow the others past their programs' timeouts on two processors).
    # Kernels, Wine and FTDI's library are cached in ~/.cache.
    Step("machines", "QEMU machines, two at a time", WAIT,
         needs=("release", "native-build", "downloads"), after=("same-bytes",),
         parts="python3 tests/machine/machines.py --boots", at_once=2, command="""
python3 tests/machine/machines.py --arch "$1" --boot "$2" --dist "$dist" \\
  --build build-release --device build/tests/pty_device --probe build/tests/d2xx_probe \\
  --sim-library build/sim/libftd2xx.so --web "$dist"/pelupdate-*-web.zip \\
  --playwright "$(bash scripts/playwright.sh)"
"""),
]
