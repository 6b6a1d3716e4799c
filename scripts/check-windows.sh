#!/usr/bin/env bash
# Compiles every *_windows.cpp that needs no JUCE with mingw-w64, so the Windows side of
# each platform seam keeps building although this machine runs its Linux stand-in.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cxx=x86_64-w64-mingw32-g++-posix
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
mapfile -t files < <(cd "$root" && find os engine probe -name '*_windows.cpp' 2>/dev/null | sort)
if ((${#files[@]} == 0)); then
  echo "windows check: no files"
  exit 0
fi
fails=0
for f in "${files[@]}"; do
  if "$cxx" -std=c++20 -Wall -Wextra -Werror -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX \
       -I"$root" -I"$root/engine" -c "$root/$f" -o "$out/$(basename "$f").o"; then
    echo "windows check: ok   $f"
  else
    echo "windows check: FAIL $f"; fails=$((fails + 1))
  fi
done
echo "windows check: ${#files[@]} files, $fails failed"
((fails == 0))
