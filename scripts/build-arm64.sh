#!/usr/bin/env bash
# Cross-builds the arm64 programs (the bench computer's) from this tree into build-arm64/:
# the server, the desktop launcher (with WebKitGTK's window), the tools and the unit tests,
# with Debian's cross compiler against a sysroot of Debian's arm64 packages.
#
#   scripts/build-arm64.sh                 everything
#   scripts/build-arm64.sh TARGET...       only these CMake targets (quillmere-server, ...)
#   scripts/build-arm64.sh --tests         and runs under qemu: the unit and endpoint tests, the
#                                          server check (scripts/arm64/qemu-check.py) and the
#                                          decode of a real recording beside amd64's
#                                          (scripts/arm64/decode-check.py)
#   scripts/build-arm64.sh --package       and the Debian packages build-arm64/quillmere*_arm64.deb,
#                                          checked by scripts/arm64/package-check.py
# --tests and --package also build the amd64 server in build/ (after scripts/install-deps.sh),
# which the decode and the package are compared with.
#
# Installs what it needs from Debian (the cross compiler, qemu's user-mode emulator, dpkg-dev),
# taking /tmp/quillmere-apt.lock around each apt-get itself (do not run it under that lock),
# and fetches Debian's arm64 packages into a sysroot in a cache (QUILLMERE_ARM64_CACHE,
# default ~/.cache/quillmere-arm64) through an apt configuration of its own: no amd64 package
# is added, removed or replaced, and the machine's apt sources and architectures stay as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="${QUILLMERE_ARM64_BUILD:-$root/build-arm64}"
cache="${QUILLMERE_ARM64_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmere-arm64}"
lock=/tmp/quillmere-apt.lock

targets=()
package=0
tests=0
for arg in "$@"; do
  case "$arg" in
    --package) package=1 ;;
    --tests) tests=1 ;;
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option $arg" >&2; exit 2 ;;
    *) targets+=("$arg") ;;
  esac
done
# The launcher's window needs WebKitGTK's arm64 packages (some 500 with GTK's): only fetched
# when the launcher is built.
desktop=0
if [ ${#targets[@]} -eq 0 ] || [ $package = 1 ] || [[ " ${targets[*]} " == *" quillmere-desktop "* ]]; then
  desktop=1
fi

needed=(g++-aarch64-linux-gnu qemu-user cmake make dpkg-dev binutils python3 debian-archive-keyring
        libhamlib-utils sox)
missing=()
for p in "${needed[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  flock "$lock" apt-get update -q
  flock "$lock" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

sysroot=$(QM_APT_LOCK="$lock" bash scripts/arm64/fetch-sysroot.sh "$cache" $([ $desktop = 1 ] && echo --desktop))

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DQM_ARM64_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_BUILD_BENCH=OFF >/dev/null
if [ ${#targets[@]} -eq 0 ]; then
  cmake --build "$build" -j"${QUILLMERE_JOBS:-3}"
else
  cmake --build "$build" -j"${QUILLMERE_JOBS:-3}" --target "${targets[@]}"
fi

if [ $tests = 1 ] || [ $package = 1 ]; then
  # The checks compare with the amd64 server and package: the native build beside this one.
  flock "$lock" bash scripts/install-deps.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j"${QUILLMERE_JOBS:-3}" --target quillmere-server decoder_arecord
fi

status=0
if [ $tests = 1 ]; then
  [ ${#targets[@]} -eq 0 ] || cmake --build "$build" -j"${QUILLMERE_JOBS:-3}"
  # The unit and endpoint tests; the tests of the running server, the station and the package
  # are the checks below (under qemu, each test's server would take minutes to decode).
  # Left out, as qemu's user mode cannot show them: a program that cannot be started (qemu runs
  # posix_spawn's vfork-style clone as a fork, so the failed exec is seen as a child that exits
  # 127, not as the system's text), the exact argv[0] of a child (the host script that
  # starts an arm64 child in qemu receives its own path as argv[0]), and a joined thread gone
  # from /proc/self/task at once (qemu tells the guest's join before its host thread has ended).
  qemu_cannot_show='^(Process\.MissingProgramReportsTheSystemText|ArecordCapture\.MissingArecordReportsTheSystemTextAndRetriesOnceASecond|DecoderFailures\.FailedCycleReportsItsTextAndLeavesHistoryAlone|ArecordCapture\.LaunchesArecordWithTheExactArguments|ArecordCapture\.StartTwiceRunsOneThreadAndRestartContinuesTheSequence|RealPortAudio\.SelectorsWithoutADeviceFailAndRetryWithoutSpinning)$'
  (cd "$build" && ctest -LE '^(integration|station)$' -E "$qemu_cannot_show" --output-on-failure -j"${QUILLMERE_JOBS:-3}" --timeout 900) || status=1
  python3 scripts/arm64/qemu-check.py --build "$build" --sysroot "$sysroot" || status=1
  python3 scripts/arm64/decode-check.py --build "$build" --sysroot "$sysroot" || status=1
fi
if [ $package = 1 ]; then
  (cd "$build" && rm -f quillmere*_arm64.deb &&
   DPKG_ADMINDIR="$sysroot/var/lib/dpkg" DEB_HOST_ARCH=arm64 cpack -G DEB >/dev/null)
  ls "$build"/quillmere*_arm64.deb
  python3 scripts/arm64/package-check.py --build "$build" --cache "$cache" || status=1
fi
exit $status
