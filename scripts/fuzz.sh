#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz, clang with ASan and UBSan) in a build directory of
# their own, then runs them, FUZZ_JOBS (default 2) at a time: each target is one process on one
# core, so two keep a two-core machine busy.
#
#   scripts/fuzz.sh ci     each target replays its seed corpus (tests/fuzz/corpus/<target>), then
#                          fuzzes from those seeds alone with a fixed seed for a fixed number of
#                          runs: the same work on every run, so CI cannot fail at random.
#   scripts/fuzz.sh open   each target fuzzes for FUZZ_SECONDS (default 60) from the seeds and
#                          what earlier open runs found (kept in the build directory).
#   scripts/fuzz.sh build  only builds the targets.
#
# FUZZ_BUILD_DIR (default build-fuzz), FUZZ_TARGETS (names, default all), FUZZ_JOBS (targets at
# once, default 2), JOBS (build jobs, default nproc).
# A crash, hang, leak or broken check stops the script with the target's input kept as
# FUZZ_BUILD_DIR/fuzz-artifacts/<target>-crash-...; replay it with
#   FUZZ_BUILD_DIR/fuzz_<target> FILE
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-}"
if [ "$mode" != ci ] && [ "$mode" != open ] && [ "$mode" != build ]; then
  echo "usage: $0 ci|open|build" >&2
  exit 2
fi

BUILD="${FUZZ_BUILD_DIR:-build-fuzz}"
JOBS="${JOBS:-$(nproc)}"
FUZZ_SECONDS="${FUZZ_SECONDS:-60}"
FUZZ_JOBS="${FUZZ_JOBS:-2}"

# target  longest input  CI runs (about 20 s each on a two-core machine)
# The RTSP reader's buffer holds 10000 bytes and the key file is read up to 4096: the longest
# inputs reach past both; a control request's body is read up to 4096 bytes, after its line.
TARGET_TABLE="
rtsp_response   12000  250000
rtsp_stream     12000  6000
rtsp_push       4096   12000
login_reply     2048   60000
listener_count  8192   160000
title_parsers   4096   400000
serial_lines    4096   150000
settings_store  8192   10000
cli_options     1024   250000
control_request 4200   1500000
"

targets="${FUZZ_TARGETS:-$(awk 'NF { print $1 }' <<<"$TARGET_TABLE")}"

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DQV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target fuzz_targets -j "$JOBS"
if [ "$mode" = build ]; then
  exit 0
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
artifacts="$BUILD/fuzz-artifacts"
mkdir -p "$artifacts"

# One target: its seeds, then its runs. Its lines are prefixed with its name, so two targets'
# output can interleave.
run_target() {
  local target="$1" row maxLen ciRuns binary seeds common started work execs rate
  row=$(awk -v t="$target" '$1 == t { print $2, $3 }' <<<"$TARGET_TABLE")
  read -r maxLen ciRuns <<<"$row"
  binary="$BUILD/fuzz_$target"
  seeds="tests/fuzz/corpus/$target"
  # A hang is an input that holds one run longer than this; every wait of the targets is far
  # shorter.
  common=(-max_len="$maxLen" -timeout=30 -rss_limit_mb=2048 -artifact_prefix="$artifacts/$target-"
          -print_final_stats=1)
  started=$(date +%s)
  if [ "$mode" = ci ]; then
    echo "fuzz: $target: replaying $(find "$seeds" -type f | wc -l) seeds"
    "$binary" "${common[@]}" -runs=0 "$seeds" 2>"$BUILD/fuzz-$target-replay.log" ||
      { tail -n 60 "$BUILD/fuzz-$target-replay.log"; echo "fuzz: $target failed on its seeds" >&2; return 1; }
    # Fresh each time: the run starts from the seeds alone, so it does the same work every time.
    work="$BUILD/fuzz-ci-corpus/$target"
    rm -rf "$work" && mkdir -p "$work"
    echo "fuzz: $target: $ciRuns runs, seed 1"
    "$binary" "${common[@]}" -seed=1 -runs="$ciRuns" "$work" "$seeds" 2>"$BUILD/fuzz-$target.log" ||
      { tail -n 60 "$BUILD/fuzz-$target.log"; echo "fuzz: $target failed" >&2; return 1; }
  else
    work="$BUILD/fuzz-corpus/$target"
    mkdir -p "$work"
    echo "fuzz: $target: ${FUZZ_SECONDS} s"
    "$binary" "${common[@]}" -max_total_time="$FUZZ_SECONDS" "$work" "$seeds" 2>"$BUILD/fuzz-$target.log" ||
      { tail -n 60 "$BUILD/fuzz-$target.log"; echo "fuzz: $target failed" >&2; return 1; }
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$BUILD/fuzz-$target.log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$BUILD/fuzz-$target.log" | tail -n 1)
  echo "fuzz: $target: ${execs:-?} runs, ${rate:-?}/s, $(( $(date +%s) - started )) s"
}

for target in $targets; do
  if ! awk -v t="$target" '$1 == t { found = 1 } END { exit !found }' <<<"$TARGET_TABLE"; then
    echo "fuzz: no target $target" >&2
    exit 2
  fi
done

# FUZZ_JOBS targets at a time; the first failure lets the running ones finish and starts no more.
running=0
failed=0
for target in $targets; do
  if [ "$running" -ge "$FUZZ_JOBS" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  [ "$failed" -eq 0 ] || break
  run_target "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
