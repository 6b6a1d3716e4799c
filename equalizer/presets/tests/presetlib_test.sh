#!/usr/bin/env bash
# presetlib over a temporary folder: the names a user may type (CJK, blanks, dots, reserved device
# names, case only), the listing, delete, and the state file as jq reads it.
set -euo pipefail
tool="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
folder="$work/Mornell/Presets"
fail() { echo "FAIL: $*" >&2; exit 1; }

# name | exit status | stem
while IFS='|' read -r name status stem; do
  set +e
  out="$("$tool" "$folder" create "$name" 2>&1)"
  got=$?
  set -e
  [[ "$got" == "$status" ]] || fail "create [$name]: exit $got ($out), expected $status"
  [[ "$("$tool" clean "$name")" == "$stem" ]] || fail "clean [$name]: $("$tool" clean "$name"), expected $stem"
done <<'TABLE'
摇滚 低音|0|摇滚 低音
  blanks  |0|blanks
...|0|未命名
. . .|1|未命名
mix 1.2|0|mix 1.2
CON|0|_CON
nul.x|0|_nul.x
Com1|0|_Com1
A|0|A
a|1|a
FLAT|1|FLAT
 ..My/Preset? |0|My_Preset_
TABLE

listing="$("$tool" "$folder" list | cut -f1 | paste -sd '|')"
[[ "$listing" == "Flat|A|blanks|mix 1.2|My_Preset_|_Com1|_CON|_nul.x|摇滚 低音|未命名" ]] || fail "listing: $listing"

# Deleting the other spelling removes the one file; the state file stays.
"$tool" "$folder" delete a
[[ ! -e "$folder/A.txt" && -e "$folder/A.kelvra.json" ]] || fail "delete a"
if "$tool" "$folder" delete Flat 2>/dev/null; then fail "deleting the built-in succeeded"; fi

# The state file: keys in order, UTF-8 text, one line without a line end.
keys="$(jq -c keys_unsorted "$folder/摇滚 低音.kelvra.json")"
[[ "$keys" == '["outputDevice","channelMode","uiLocked","firMode","bypass","limiter","channelVolumeLeft","channelVolumeRight","txSide","hasOtherSideBands"]' ]] || fail "keys: $keys"
[[ "$(wc -l < "$folder/摇滚 低音.kelvra.json")" == 0 ]] || fail "the state file has a line end"

# A hostile state file reads as the defaults with a logged reason.
head -c 60000 /dev/zero | tr '\0' '[' > "$folder/_CON.kelvra.json"
out="$("$tool" "$folder" state CON)"
grep -q '^log: .*_CON.kelvra.json' <<<"$out" || fail "no reason logged: $out"
tail -n1 <<<"$out" | jq -e '.limiter == true and .channelMode == 0' >/dev/null || fail "not the defaults: $out"
# A command word that is not ASCII is a usage error, read as UTF-8 (no framework assertion).
for words in "预设 x" "$folder 列表"; do
  set +e
  out="$("$tool" $words 2>&1)"
  got=$?
  set -e
  [[ "$got" == 64 && "$out" == usage:* ]] || fail "[$words]: exit $got ($out)"
done
echo "presetlib: ok"
