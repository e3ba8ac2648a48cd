#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz_*) with clang, the engine's libraries
# instrumented for the fuzzer's coverage and built with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the targets side by side.
#   VE_FUZZ_SECONDS  seconds per target (default 30)
#   VE_FUZZ_RUNS     executions per target instead of a time (a deep run)
#   VE_FUZZ_JOBS     targets run at the same time (default: the cores, at most 8)
#   VE_FUZZ_FORKS    processes per target (default 1)
#   VE_FUZZ_TARGETS  the targets to run, space-separated (default: all)
# Each target's log is build-fuzz/<target>.log; the inputs it found are kept
# in build-fuzz/corpus/<target> for the next run, findings beside the log.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
dir=build-fuzz
# shellcheck disable=SC2086
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DVE_BUILD_TESTS=OFF -DVE_BUILD_BENCH=OFF \
  "-DVE_SANITIZE=address;undefined;fuzzer-no-link" ${VE_CMAKE_ARGS:-} >/dev/null
targets=${VE_FUZZ_TARGETS:-$(ninja -C "$dir" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)}
if [ -z "$targets" ]; then
  echo "no fuzz targets"
  exit 0
fi
# shellcheck disable=SC2086
ninja -C "$dir" $targets
cores=$(nproc)
jobs=${VE_FUZZ_JOBS:-$((cores < 8 ? cores : 8))}

# Runs one target; its result is left in $dir/<target>.result.
run_target() {
  local t=$1 bin folder seeds limit
  bin=$(find "$dir/tools/fuzz" -type f -name "$t" -perm -u+x | head -n 1)
  folder=$(basename "$(dirname "$bin")")
  # Seeds kept beside the target's source: a folder per target, or one for
  # every target of that source folder.
  seeds=tools/fuzz/$folder/corpus/$t
  [ -d "$seeds" ] || seeds=tools/fuzz/$folder/corpus
  [ -d "$seeds" ] || seeds=""
  mkdir -p "$dir/corpus/$t" "$dir/findings/$t"
  if [ -n "${VE_FUZZ_RUNS:-}" ]; then limit=-runs=$VE_FUZZ_RUNS; else limit=-max_total_time=${VE_FUZZ_SECONDS:-30}; fi
  local fork=()
  if [ "${VE_FUZZ_FORKS:-1}" -gt 1 ]; then fork=(-fork="$VE_FUZZ_FORKS" -ignore_crashes=0); fi
  # shellcheck disable=SC2086
  if "$bin" "$limit" "${fork[@]}" -timeout=25 -max_len=8192 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$dir/findings/$t/" "$dir/corpus/$t" $seeds >"$dir/$t.log" 2>&1; then
    echo ok >"$dir/$t.result"
  else
    echo failed >"$dir/$t.result"
  fi
}
export -f run_target
export dir

for t in $targets; do rm -f "$dir/$t.result"; done
# shellcheck disable=SC2086
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_target "$@"' _ {}

passed=0
failed=0
for t in $targets; do
  log=$dir/$t.log
  # Executions (the fork mode's summary line, or the final statistics) and
  # the coverage reached.
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  [ -n "$execs" ] || execs=$(sed -n 's/^#\([0-9]*\):* .*cov:.*/\1/p' "$log" | tail -n 1)
  cov=$(sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\).*/\1 \2/p' "$log" | tail -n 1)
  if [ "$(cat "$dir/$t.result" 2>/dev/null)" = ok ]; then
    passed=$((passed + 1))
    echo "== $t: ${execs:-?} executions, cov/ft ${cov:-? ?}"
  else
    failed=$((failed + 1))
    echo "== $t: FAILED after ${execs:-?} executions"
    tail -n 60 "$log"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
