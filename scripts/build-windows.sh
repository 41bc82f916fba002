#!/usr/bin/env bash
# Cross-builds the Windows programs from this tree with MinGW-w64 into build-windows/:
# the static executables quillmere-server.exe and quillmere-desktop.exe.
#
#   scripts/build-windows.sh                 the two programs
#   scripts/build-windows.sh TARGET...       only these CMake targets (quillmere-server, ...)
#   scripts/build-windows.sh --tests         the programs and the unit tests (run: cd build-windows && ctest -L windows)
#   scripts/build-windows.sh --package       the programs and the installer Quillmere-VERSION-win64.exe
#
# Installs what it needs from Debian (MinGW-w64, Wine, NSIS, Tcl for SQLite's amalgamation,
# the header-only Boost and nlohmann::json, GoogleTest's sources) and fetches Debian's SQLite
# and PortAudio sources into a cache (QUILLMERE_WINDOWS_CACHE, default ~/.cache/quillmere-windows).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="${QUILLMERE_WINDOWS_BUILD:-$root/build-windows}"
cache="${QUILLMERE_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmere-windows}"

targets=()
package=0
tests=0
for arg in "$@"; do
  case "$arg" in
    --package) package=1 ;;
    --tests) tests=1 ;;
    -*) echo "unknown option $arg" >&2; exit 2 ;;
    *) targets+=("$arg") ;;
  esac
done
[ ${#targets[@]} -eq 0 ] && targets=(quillmere-server quillmere-desktop)

needed=(g++-mingw-w64-x86-64-posix wine64 nsis tcl googletest cmake dpkg-dev make gcc
        libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev python3 hamradio-files)
missing=()
for p in "${needed[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

sources=$(bash scripts/windows/fetch-sources.sh "$cache")

# SQLite's amalgamation (sqlite3.c) is made from its source tree with the host's compiler and
# Tcl, once per source version.
amalgamation="$sources/sqlite3-amalgamation"
if [ ! -f "$amalgamation/sqlite3.c" ] || [ "$amalgamation/sqlite3.c" -ot "$sources/sqlite3/.unpacked" ]; then
  work="$cache/sqlite3-host-build"
  rm -rf "$work" && mkdir -p "$work"
  (cd "$work" && "$sources/sqlite3/configure" --quiet >/dev/null && make -s sqlite3.c >/dev/null)
  mkdir -p "$amalgamation"
  cp "$work/sqlite3.c" "$work/sqlite3.h" "$amalgamation/"
  rm -rf "$work"
fi

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DQM_WINDOWS_SOURCES="$sources" \
  -DQUILLMERE_BUILD_TESTS=$([ $tests = 1 ] && echo ON || echo OFF) >/dev/null
if [ $tests = 1 ]; then
  targets+=(windows_unit_tests)
fi
cmake --build "$build" -j"${QUILLMERE_JOBS:-2}" --target "${targets[@]}"
if [ $package = 1 ]; then
  (cd "$build" && cpack -G NSIS >/dev/null)
  ls "$build"/Quillmere-*-win64.exe
fi
