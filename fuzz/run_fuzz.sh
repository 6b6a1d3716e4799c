#!/usr/bin/env bash
# Runs a libFuzzer target for a bounded time: run_fuzz.sh FUZZER SEEDS CORPUS SECONDS.
# New inputs it finds stay in CORPUS (in the build folder), so later runs start where this one
# ended; SEEDS may be missing (a target that starts from nothing).
set -uo pipefail
source "$(dirname "$0")/../equalizer/tests/peer_check.sh"

fuzzer=$1 seeds=$2 corpus=$3 seconds=$4
[[ -x $fuzzer ]] || skip_without_peer "the fuzz target was not built (clang++ with libFuzzer is missing)"
mkdir -p "$corpus"
dirs=("$corpus")
[[ -d $seeds ]] && dirs+=("$seeds")
# -timeout: an input that takes longer than 2 s counts as a hang. A crash's input is written
# beside the corpus, named in the output. A finding ends the run with status 1: libFuzzer's own
# status for it is 77, which CTest would take for a skip.
exec "$fuzzer" -max_total_time="$seconds" -timeout=2 -rss_limit_mb=2048 -print_final_stats=1 \
  -error_exitcode=1 -timeout_exitcode=1 -artifact_prefix="$corpus/../" "${dirs[@]}"
