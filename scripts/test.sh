#!/usr/bin/env bash
# The test command: installs what a fresh Debian machine lacks, then builds
# everything and runs every test in the steps of scripts/steps.py, which
# scripts/run_steps.py runs (--list lists them; --only STEP, --from STEP;
# --help says more). Needs no terminal and no input. Each step's heading shows
# the time since the start; the headings and the step times are written to
# build-logs/step-times.txt, each step's output to build-logs/STEP.log. The
# rest of the packages are installed by steps of their own, beside the first
# builds.
set -euo pipefail
cd "$(dirname "$0")/.."
# The runner's clock starts here, with the installs.
export PEL_TEST_START=${EPOCHREALTIME/,/.}

case " $* " in
  *" --list "* | *" --dry-run "* | *" -h "* | *" --help "*) exec python3 scripts/run_steps.py "$@" ;;
esac

source scripts/packages.sh
source scripts/targets.sh
# The QEMU machines download Debian's packages of the targets' architectures
# (kernels, Wine, busybox): those in apt's lists, fetched with the rest.
ensure_foreign_lists $(targets | awk '{ print $4 }' | sort -u | grep -vx "$(dpkg --print-architecture)")
# What the native, sanitizer and fuzz builds need, and the busybox that the
# downloads beside them use; the rest is installed by the steps
# cross-packages and packages, beside those builds.
ensure_packages cmake ninja-build g++ libgtest-dev python3 clang libclang-rt-14-dev llvm-14 \
  nlohmann-json3-dev libcli11-dev busybox-static groff-base
ensure_npm

# Every build compiles Zig code (the signature check), with the pinned Zig.
PEL_ZIG_HOME=$(bash scripts/zig.sh)
export PEL_ZIG_HOME

exec python3 scripts/run_steps.py "$@"
