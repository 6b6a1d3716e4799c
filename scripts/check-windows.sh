#!/usr/bin/env bash
# Compiles the JUCE-free code for Windows with mingw-w64: every *_windows.cpp (the Windows side of
# each platform seam, which this machine never runs) and every library source of the engine, os,
# probe and the equalizer's JUCE-free channel folder (equalizer/platform/system) that is not a Linux
# stand-in, so the Windows build keeps compiling although the tests run the Linux stand-ins.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cxx=x86_64-w64-mingw32-g++-posix
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Header-only Debian libraries the engine uses, without putting the host's /usr/include on the path.
shim=$out/include
mkdir -p "$shim"
for h in fmt nlohmann asio asio.hpp; do
  [ -e "/usr/include/$h" ] && ln -s "/usr/include/$h" "$shim/$h"
done

mapfile -t files < <(cd "$root" && find os engine probe equalizer/platform/system -name '*.cpp' \
    -not -path '*/tests/*' -not -path '*/tools/*' -not -name '*_linux.cpp' -not -name '*_posix.cpp' \
    2>/dev/null | sort)
if ((${#files[@]} == 0)); then
  echo "windows check: no files"
  exit 0
fi
compile() {
  local f=$1
  if "$cxx" -std=c++20 -Wall -Wextra -Werror -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX \
       -D_WIN32_WINNT=0x0A00 -DASIO_STANDALONE -DFMT_HEADER_ONLY \
       -I"$root" -I"$root/engine" -isystem "$shim" -c "$root/$f" -o "$out/${f//\//_}.o" 2>"$out/${f//\//_}.log"; then
    echo "windows check: ok   $f"
  else
    echo "windows check: FAIL $f"; cat "$out/${f//\//_}.log"; return 1
  fi
}
export -f compile
export cxx root shim out
fails=0
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -I{} bash -c 'compile "$1"' _ {} || fails=1
echo "windows check: ${#files[@]} files, $( ((fails)) && echo "some failed" || echo "0 failed")"
((fails == 0))
