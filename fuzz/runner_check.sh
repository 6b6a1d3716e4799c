#!/usr/bin/env bash
# The runner over a target that crashes at its first seed: the test must fail (any status but 0
# and the skip status 77) and keep the crashing input. libFuzzer's own status for a crash is 77.
# runner_check.sh PROBE SEEDS WORK
set -uo pipefail
source "$(dirname "$0")/../equalizer/tests/peer_check.sh"
probe=$1 seeds=$2 work=$3
[[ -x $probe ]] || skip_without_peer "the fuzz targets were not built (clang++ with libFuzzer is missing)"
rm -rf "$work"
"$(dirname "$0")/run_fuzz.sh" "$probe" "$seeds" "$work/corpus" 5 > "$work.log" 2>&1
status=$?
if [[ $status == 0 || $status == 77 ]]; then
  echo "a crash ended the run with status $status"
  exit 1
fi
ls "$work"/crash-* > /dev/null || { echo "no crash input kept"; exit 1; }
echo "runner: a crash fails with status $status"
