#!/usr/bin/env bash
# Builds the ADI parser's libFuzzer harness with clang-14 under AddressSanitizer and
# UndefinedBehaviorSanitizer (outside the CMake build) and runs it.
#   tests/fuzz/run.sh [SECONDS]      default 600; FUZZ_BUILD_DIR overrides the output folder
# Needs the Debian packages clang-14 and libclang-rt-14-dev. Findings land in the build
# folder as crash-*/leak-* files; the exit status is non-zero when one was found.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds="${1:-600}"
out="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
mkdir -p "$out/corpus"
cp -n "$here"/corpus/* "$out/corpus/" 2>/dev/null || true

clang++-14 -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" \
  "$here/adif_fuzz.cpp" "$root/src/logbook/adif.cpp" "$root/src/unicode_text.cpp" "$root/src/utf8.cpp" \
  "$root/src/text.cpp" -licuuc -o "$out/adif_fuzz"

cd "$out"
exec ./adif_fuzz -max_total_time="$seconds" -max_len=8192 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$out/" corpus
