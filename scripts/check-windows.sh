#!/usr/bin/env bash
# Compiles the JUCE-free code for Windows with mingw-w64: every *_windows.cpp (the Windows side of
# each platform seam, which this machine never runs) and every library source of the engine, os,
# probe and the equalizer's JUCE-free channel folder (equalizer/platform/system) that is not a Linux
# stand-in, so the Windows build keeps compiling although the tests run the Linux stand-ins.
# --skip-built DIR: leaves out the files that the Windows build in DIR compiled (by themselves or in
# its grouped units), with the same compiler and the project's stricter warnings.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
built_dir=
if [[ ${1:-} == --skip-built ]]; then
  built_dir=${2:?--skip-built needs the Windows build folder}
  [[ -f $built_dir/compile_commands.json ]] || { echo "windows check: no compile_commands.json in $built_dir" >&2; exit 1; }
fi
cxx=x86_64-w64-mingw32-g++-posix
# Through the compiler cache when there is one, so an unchanged file is not compiled again.
if command -v ccache >/dev/null 2>&1; then
  cxx="ccache $cxx"
  export CCACHE_BASEDIR=$root
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Header-only Debian libraries the engine uses, without putting the host's /usr/include on the path;
# in a fixed folder, so the compiler cache sees the same command lines every time.
shim=$root/.cache/windows-check/include
mkdir -p "$shim"
for h in fmt nlohmann asio asio.hpp; do
  [ -e "/usr/include/$h" ] && ln -sfn "/usr/include/$h" "$shim/$h"
done

mapfile -t files < <(cd "$root" && { find os engine probe equalizer/platform/system -name '*.cpp' \
    -not -path '*/tests/*' -not -path '*/tools/*' -not -name '*_linux.cpp' -not -name '*_posix.cpp'
  # The desktop shell's JUCE-free Windows seams (the crash capture) and what they are built on.
  find equalizer/standalone -maxdepth 1 -name '*_windows.cpp'
  echo equalizer/standalone/CrashReport.cpp
  # The processor's brand for the diagnostics archive: the identification instruction under mingw.
  echo equalizer/platform/CpuBrand.cpp; } 2>/dev/null | sort)
skipped=0
if [[ -n $built_dir ]]; then
  # Every source the build compiled: its own entries, and the sources its grouped units include.
  mapfile -t entries < <(sed -n 's/^ *"file": *"\(.*\)",\{0,1\}$/\1/p' "$built_dir/compile_commands.json")
  declare -A compiled=()
  for entry in "${entries[@]}"; do
    if [[ $entry == */Unity/unity_*.cxx ]]; then
      while IFS= read -r included; do compiled[$included]=1; done \
        < <(sed -n 's/^#include "\(.*\)"$/\1/p' "$entry")
    else
      compiled[$entry]=1
    fi
  done
  left=()
  for f in "${files[@]}"; do
    if [[ -n ${compiled[$root/$f]:-} ]]; then ((++skipped)); else left+=("$f"); fi
  done
  files=("${left[@]}")
  echo "windows check: $skipped files compiled by the Windows build in $built_dir"
fi
if ((${#files[@]} == 0)); then
  echo "windows check: no files"
  exit 0
fi
# The definitions the Windows build compiles with (cmake/MornellDefinitions.cmake).
definitions=$(cmake -DPRINT=windows-check -P "$root/cmake/MornellDefinitions.cmake" | tr '\n' ' ')
compile() {
  local f=$1
  # shellcheck disable=SC2086 # one word per definition, and "ccache compiler"
  if $cxx -std=c++20 -Wall -Wextra -Werror $definitions \
       -I"$root" -I"$root/engine" -isystem "$shim" -c "$root/$f" -o "$out/${f//\//_}.o" 2>"$out/${f//\//_}.log"; then
    echo "windows check: ok   $f"
  else
    echo "windows check: FAIL $f"; cat "$out/${f//\//_}.log"; return 1
  fi
}
export -f compile
export cxx root shim out definitions
fails=0
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -I{} bash -c 'compile "$1"' _ {} || fails=1
echo "windows check: ${#files[@]} files, $( ((fails)) && echo "some failed" || echo "0 failed")"
((fails == 0))
