#!/usr/bin/env bash
# Makes a release of the checked-out commit: installs what a fresh Debian
# machine lacks, builds pelupdate, pelfwu and pelstation for each target of
# packaging/targets.txt (Windows x64, x86 and ARM64, Linux x86-64, arm64 and
# armhf),
# and writes into dist/ one archive for each, pelupdate-VERSION-NAME.zip
# (Windows) or .tar.gz (with the gateway's files for Mender and SWUpdate in
# gateway/ and the manual pages in man/), each with a README.txt made from the
# guides and the docs of this version in docs/, the page for the browser with
# its launchers, pelupdate-VERSION-web.zip, and SHA256SUMS.
# VERSION is the CMake project version. The same commit gives the same bytes
# wherever and whenever it is built: no time stamps or build paths in the
# binaries, and archive entries in a fixed order with the commit's time
# (SOURCE_DATE_EPOCH, taken from git unless set) and a fixed owner.
#   scripts/release.sh [--out DIR] [--build DIR] [--jobs N] [--sim]
#                      [--sign FILE.p12 [--timestamp URL]] [--maker-key PUBLIC.pem]...
# --build: the build folders' parent (default build-release); --sim: also build
# the simulated adapter library for each Windows target, for the archive tests
# (the Linux programs' tests load the native build's).
# --sign: sign the three .exe of each Windows archive (Authenticode, osslsigncode)
# with the code-signing certificate and key in FILE.p12, whose password is
# taken from the environment variable PELUPDATE_SIGN_PASSWORD, never from the
# command line (a file without a password needs none); --timestamp: the URL of an RFC 3161 time-stamping service, so
# that the signature outlives the certificate. Signed archives differ from
# build to build (the signing time); unsigned ones do not.
# --maker-key: the maker's Ed25519 public key (PEM, `openssl pkey -pubout`);
# every program and the page then write only update files signed by it
# (PelBoot_VQ.fwu.sig beside the file). Repeatable, for a change of key: a file
# signed by any of them is taken. The keys' fingerprints are listed in
# MAKER-KEYS.txt, in dist/ and in every archive, and the release stops unless
# every program and the page's module carry exactly those keys
# (packaging/keys_carried.py). Without it the programs take any file whose
# CRC matches, as before, and must carry no key.
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
out=$root/dist
build=$root/build-release
sim=false
sign=
timestamp=
maker_keys=()
jobs=$(nproc)
while [[ $# -gt 0 ]]; do
  case "$1" in
    --out) out=$(realpath -m "$2"); shift 2 ;;
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --sim) sim=true; shift ;;
    --sign) sign=$(realpath -m "$2"); shift 2 ;;
    --timestamp) timestamp=$2; shift 2 ;;
    --maker-key) maker_keys+=("$(realpath -m "$2")"); shift 2 ;;
    *) echo "usage: scripts/release.sh [--out DIR] [--build DIR] [--jobs N] [--sim]" \
         "[--sign FILE.p12 [--timestamp URL]] [--maker-key PUBLIC.pem]..." >&2; exit 2 ;;
  esac
done
cd "$root"

source scripts/packages.sh
ensure_packages cmake ninja-build g++ python3 git \
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686 llvm-14 \
  nlohmann-json3-dev libcli11-dev
ensure_npm

# A certificate that cannot be opened stops the release before the builds.
if [[ -n $sign ]]; then
  ensure_packages osslsigncode openssl
  # A file without a password opens with an empty one; it is signed with
  # none, as osslsigncode reads no empty password.
  if [[ -z ${PELUPDATE_SIGN_PASSWORD:-} ]] &&
     openssl pkcs12 -in "$sign" -noout -passin pass: 2>/dev/null; then
    PELUPDATE_SIGN_PASSWORD=
  elif [[ -z ${PELUPDATE_SIGN_PASSWORD+set} ]]; then
    echo "--sign: set PELUPDATE_SIGN_PASSWORD to the password of $sign" >&2
    exit 2
  elif ! openssl pkcs12 -in "$sign" -noout -passin env:PELUPDATE_SIGN_PASSWORD 2>/dev/null; then
    echo "--sign: $sign cannot be opened with the password in PELUPDATE_SIGN_PASSWORD" >&2
    exit 1
  fi
elif [[ -n $timestamp ]]; then
  echo "--timestamp needs --sign" >&2
  exit 2
fi

# The pinned Zig toolchain, for Windows on Arm and for Linux programs that need
# no C library newer than 2.17; its standard library also judges the maker's
# keys.
PEL_ZIG_HOME=$(bash scripts/zig.sh)
export PEL_ZIG_HOME
echo "== toolchains: Debian's mingw-w64 $(x86_64-w64-mingw32-g++-posix -dumpversion)," \
  "Zig $("$PEL_ZIG_HOME/package/zig" version) ($PEL_ZIG_HOME)"

# A key that cannot be used (unreadable, not Ed25519, a private key, not a
# point any signature holds for, given twice) stops the release before the
# builds.
keys_list=
if [[ ${#maker_keys[@]} -gt 0 ]]; then
  python3 packaging/maker_keys.py --list "${maker_keys[@]}" >/dev/null
  keys_list=$(IFS=';'; echo "${maker_keys[*]}")
fi

if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH
export TZ=UTC LC_ALL=C
umask 022

source scripts/targets.sh
source scripts/build_dir.sh

# Release builds: optimised, stripped, sources named relative to the
# repository. Everything the programs need but the C library (Linux) or the
# system DLLs (Windows) is linked in.
# The keys always given, empty or not, so that a build folder reused from
# another release never keeps that one's keys.
release_flags=(-DCMAKE_BUILD_TYPE=Release -DPEL_BUILD_TESTS=OFF -DPEL_RELATIVE_SOURCE_PATHS=ON
  -DCMAKE_EXE_LINKER_FLAGS=-s "-DPEL_MAKER_KEYS=$keys_list")
# build_one NAME TOOLCHAIN ARCHIVE
build_one() {
  local dir=$build/$1
  clear_stale_build "$dir" "$root/$2"
  cmake -S . -B "$dir" -G Ninja "${release_flags[@]}" "-DCMAKE_TOOLCHAIN_FILE=$root/$2" >/dev/null
  local programs=(pelupdate pelfwu pelstation)
  if $sim && [[ $3 == zip ]]; then programs+=(ftd2xx_sim); fi
  cmake --build "$dir" -j "$jobs" --target "${programs[@]}"
}
while read -r name toolchain kind _; do
  echo "== release build: $name"
  build_one "$name" "$toolchain" "$kind"
done < <(targets)

# The version, from a program that runs here.
read -r native _ < <(targets host | awk '$3 == "tar.gz"')
version=$("$build/$native/pelfwu" --version | sed -n 's/^pelfwu //p')
[[ -n $version ]] || { echo "pelfwu --version printed no version" >&2; exit 1; }

# sign_exe IN OUT: OUT is IN with an Authenticode signature, the build folder
# keeping the unsigned program. The password goes through a pipe, never onto a
# command line.
sign_exe() {
  local args=(sign -pkcs12 "$sign" -h sha256 -n pelupdate -in "$1" -out "$2")
  [[ -n $PELUPDATE_SIGN_PASSWORD ]] && args+=(-readpass /dev/stdin)
  [[ -n $timestamp ]] && args+=(-ts "$timestamp")
  rm -f "$2"
  printf '%s' "$PELUPDATE_SIGN_PASSWORD" | osslsigncode "${args[@]}" >/dev/null
}

# The gateway's files, for Mender and SWUpdate, in the Linux archives' gateway/.
gateway=()
for f in README.txt pelboot-fwu mender-inventory-pelboot gateway.conf make-mender-artifact make-swu \
  sw-description.in; do
  gateway+=("gateway/$f=gateway/$f")
done

mkdir -p "$out"
rm -f "$out"/pelupdate-*.zip "$out"/pelupdate-*.tar.gz "$out/SHA256SUMS" "$out/MAKER-KEYS.txt"
keys_member=()
if [[ -n $keys_list ]]; then
  python3 packaging/maker_keys.py --list "${maker_keys[@]}" >"$out/MAKER-KEYS.txt"
  keys_member=("MAKER-KEYS.txt=$out/MAKER-KEYS.txt")
fi
# What the archives say and hold of the docs: README.txt made from the
# guides (with the maker's keys when the release has them), the docs
# themselves, and for Linux the manual pages made from the reference pages.
texts=$build/texts
rm -rf "$texts"
mkdir -p "$texts/man"
keys_text=()
[[ -n $keys_list ]] && keys_text=(--keys "$out/MAKER-KEYS.txt")
for system in windows linux; do
  python3 packaging/readme_text.py --system "$system" --version "$version" \
    ${keys_text[@]+"${keys_text[@]}"} -o "$texts/README-$system.txt"
done
docs=(CHANGELOG.md=CHANGELOG.md)
while IFS= read -r f; do docs+=("$f=$f"); done < <(find docs -type f -name '*.md' | LC_ALL=C sort)
man=()
for page in docs/reference/*.md; do
  manual=$(python3 packaging/manpage.py --name "$page" 2>/dev/null) || continue
  python3 packaging/manpage.py "$page" --version "$version" -o "$texts/man/$manual"
  man+=("man/$manual=$texts/man/$manual")
done
name=pelupdate-$version
archive=(python3 packaging/archive.py --mtime "$SOURCE_DATE_EPOCH" --version "$version")
archives=()
while read -r kind _ format _; do
  dir=$build/$kind
  case $format in
    zip)
      archives+=("$name-$kind.zip")
      programs=$dir
      if [[ -n $sign ]]; then
        echo "== signing: $kind"
        programs=$dir/signed
        mkdir -p "$programs"
        for exe in pelupdate.exe pelfwu.exe pelstation.exe; do sign_exe "$dir/$exe" "$programs/$exe"; done
      fi
      "${archive[@]}" --crlf "$out/$name-$kind.zip" \
        pelupdate.exe="$programs/pelupdate.exe" pelfwu.exe="$programs/pelfwu.exe" \
        pelstation.exe="$programs/pelstation.exe" README.txt="$texts/README-windows.txt" \
        ${keys_member[@]+"${keys_member[@]}"} "${docs[@]}" ;;
    *)
      archives+=("$name-$kind.tar.gz")
      "${archive[@]}" --top "$name-$kind" "$out/$name-$kind.tar.gz" \
        pelupdate="$dir/pelupdate" pelfwu="$dir/pelfwu" pelstation="$dir/pelstation" \
        README.txt="$texts/README-linux.txt" "${gateway[@]}" ${keys_member[@]+"${keys_member[@]}"} \
        "${man[@]}" "${docs[@]}" ;;
  esac
done < <(targets)
echo "== release build: web"
bash scripts/web_release.sh --build "$build/web" --out "$out" --version "$version" --jobs "$jobs" \
  --maker-keys "$keys_list"
archives+=("$name-web.zip")
[[ -n $keys_list ]] && archives+=(MAKER-KEYS.txt)
(cd "$out" && sha256sum "${archives[@]}" >SHA256SUMS)

# Every program and the page's module carry exactly the keys MAKER-KEYS.txt
# lists (none without it), read back from the archives: their bytes, and what
# those that run here say of themselves.
echo "== the maker's keys in the programs"
python3 packaging/keys_carried.py "$out"

echo "== $out"
(cd "$out" && ls -l "$name"-* && cat SHA256SUMS)
