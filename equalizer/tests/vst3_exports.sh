#!/usr/bin/env bash
# The VST3 module must export the entry points hosts look up: GetPluginFactory with ModuleEntry
# and ModuleExit on Linux, with InitDll and ExitDll on Windows (a PE module, read with mingw-w64's
# objdump).
set -uo pipefail

module=$1
source "$(dirname "$0")/peer_check.sh"
[[ -f $module ]] || { echo "no module at $module"; exit 1; }

if [[ $(head -c 2 "$module") == MZ ]]; then
  objdump=x86_64-w64-mingw32-objdump
  command -v "$objdump" >/dev/null 2>&1 || skip_without_peer "$objdump is missing"
  # The export table's name list: lines "[   n] Name" after "[Ordinal/Name Pointer] Table".
  exported=$("$objdump" -p "$module" | awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
                                          on && /^[[:space:]]*$/ { on = 0 }
                                          on { print $NF }')
  symbols=(GetPluginFactory InitDll ExitDll)
else
  command -v nm >/dev/null 2>&1 || skip_without_peer "nm is missing"
  exported=$(nm -D --defined-only "$module" | awk '$2 == "T" { print $3 }')
  symbols=(GetPluginFactory ModuleEntry ModuleExit)
fi

missing=0
for symbol in "${symbols[@]}"; do
  if grep -qx "$symbol" <<<"$exported"; then
    echo "exported: $symbol"
  else
    echo "missing: $symbol"
    missing=1
  fi
done
exit "$missing"
