#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the C++ tests through
# CTest (unit, endpoint and integration tests against real rigctld, sox, jt9 and SQLite) and
# the browser tests in headless Chromium.
#
#   scripts/test.sh          the native build and every native test (what a newcomer runs)
#   scripts/test.sh --all    and the cross-built short forms (what CI runs): the Windows server
#                            under Wine and the arm64 server under qemu, each checked over HTTP
set -euo pipefail
cd "$(dirname "$0")/.."

all=0
for arg in "$@"; do
  case "$arg" in
    --all) all=1 ;;
    *) echo "usage: scripts/test.sh [--all]" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh

# As many jobs as the machine has cores, at least 2 and at most 8 (a compiler job of the server
# takes about 1 GB); the cross builds take the same number.
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -ge 2 ] || jobs=2
[ "$jobs" -le 8 ] || jobs=8
export QUILLMERE_JOBS=$jobs

# Each stage's output goes to the terminal and to build/test-logs/; a summary of every stage,
# with what failed, ends the output (scripts/test-summary.py).
logs=build/test-logs
mkdir -p "$logs"
stages="$logs/stages.tsv"
: >"$stages"
status=0
stage() {
  local name=$1 log="$logs/$2.log"; shift 2
  local started=$SECONDS result=ok
  "$@" 2>&1 | tee "$log" || result=failed
  printf '%s\t%s\t%s\t%s\n' "$name" "$result" "$((SECONDS - started))" "$log" >>"$stages"
  [ "$result" = ok ] || status=1
  [ "$result" = ok ]
}
summary() {
  python3 scripts/test-summary.py "$stages" build || true
}

native_build() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build -j"$jobs"
}
cpp_tests() {
  (cd build && ctest --output-on-failure -j"$jobs" --timeout 900)
}
if ! stage "native build" build native_build; then
  summary
  exit 1
fi
stage "C++ tests" ctest cpp_tests || true

if [ -f tests/ui/run.sh ]; then
  stage "browser tests" ui bash tests/ui/run.sh "$PWD/build/quillmere-server" || true
fi

if [ $all = 1 ]; then
  # The Windows build, short form: the server cross-built with MinGW-w64 and checked under Wine
  # over HTTP from here (scripts/windows/wine-full.sh runs the unit tests under Wine, the
  # launcher and the installer as well).
  windows_short() {
    bash scripts/build-windows.sh quillmere-server && python3 scripts/windows/wine-check.py
  }
  stage "Windows short form (Wine)" windows windows_short || true
  # The arm64 build, short form: the server cross-built against Debian's arm64 packages and
  # checked under qemu over HTTP from here (scripts/build-arm64.sh --tests --package runs the
  # unit tests under qemu, the decode of a real recording and the package checks as well).
  arm64_short() {
    bash scripts/build-arm64.sh quillmere-server && python3 scripts/arm64/qemu-check.py
  }
  stage "arm64 short form (qemu)" arm64 arm64_short || true
fi

summary
exit $status
