#!/usr/bin/env bash
# Checks that every shared library the given arm64 programs need, and everything those
# libraries need in turn, is in the sysroot (where qemu -L finds them); names the missing ones.
#
# usage: check-sysroot.sh SYSROOT PROGRAM...   (programs as paths, absolute or inside SYSROOT)
set -euo pipefail
sysroot="$1"
shift
dirs=("$sysroot/usr/lib/aarch64-linux-gnu" "$sysroot/usr/lib")
declare -A seen=()
missing=0
queue=()
for p in "$@"; do
  case "$p" in /*) queue+=("$p") ;; *) queue+=("$sysroot/$p") ;; esac
done
while [ ${#queue[@]} -gt 0 ]; do
  file="${queue[0]}"
  queue=("${queue[@]:1}")
  if [ ! -e "$file" ]; then
    echo "check-sysroot: $file is missing" >&2
    missing=1
    continue
  fi
  while read -r soname; do
    [ -n "${seen[$soname]:-}" ] && continue
    seen[$soname]=1
    found=""
    for d in "${dirs[@]}"; do
      if [ -e "$d/$soname" ]; then found="$d/$soname"; break; fi
    done
    if [ -z "$found" ]; then
      echo "check-sysroot: $soname (needed by ${file#"$sysroot"}) is not in the sysroot" >&2
      missing=1
    else
      queue+=("$found")
    fi
  done < <(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done
exit $missing
