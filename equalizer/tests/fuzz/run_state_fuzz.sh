#!/usr/bin/env bash
# Runs the saved-state fuzz target for a bounded time: run_state_fuzz.sh FUZZER SEEDS CORPUS SECONDS.
# New inputs it finds stay in CORPUS (in the build folder), so later runs start where this one ended.
set -uo pipefail
source "$(dirname "$0")/../peer_check.sh"

fuzzer=$1 seeds=$2 corpus=$3 seconds=$4
[[ -x $fuzzer ]] || skip_without_peer "the fuzz target was not built (clang++ with libFuzzer is missing)"
mkdir -p "$corpus"
# -timeout: an input that takes longer than 2 s counts as a hang, the fault the gate guards against.
exec "$fuzzer" -max_total_time="$seconds" -timeout=2 -rss_limit_mb=2048 -print_final_stats=1 "$corpus" "$seeds"
