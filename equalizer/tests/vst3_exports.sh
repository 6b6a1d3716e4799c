#!/usr/bin/env bash
# The VST3 module must export the entry points hosts look up. On Linux these are GetPluginFactory,
# ModuleEntry and ModuleExit (Windows builds export GetPluginFactory, InitDll and ExitDll instead).
set -uo pipefail

module=$1
source "$(dirname "$0")/peer_check.sh"
command -v nm >/dev/null 2>&1 || skip_without_peer "nm is missing"
[[ -f $module ]] || { echo "no module at $module"; exit 1; }

exported=$(nm -D --defined-only "$module" | awk '$2 == "T" { print $3 }')
missing=0
for symbol in GetPluginFactory ModuleEntry ModuleExit; do
  if grep -qx "$symbol" <<<"$exported"; then
    echo "exported: $symbol"
  else
    echo "missing: $symbol"
    missing=1
  fi
done
exit "$missing"
