#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz_*) with clang and runs each for a
# bounded time.  VE_FUZZ_SECONDS: seconds per target (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DVE_BUILD_TESTS=OFF -DVE_BUILD_BENCH=OFF >/dev/null
targets=$(ninja -C "$dir" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
if [ -z "$targets" ]; then
  echo "no fuzz targets"
  exit 0
fi
# shellcheck disable=SC2086
ninja -C "$dir" $targets
passed=0
failed=0
for t in $targets; do
  bin=$(find "$dir" -type f -name "$t" -perm -u+x | head -n 1)
  corpus="$dir/corpus/$t"
  mkdir -p "$corpus"
  # Seeds kept beside the target's source, when it has any.
  seeds=$(dirname "$(grep -l "add_executable($t" tools/fuzz/*/CMakeLists.txt | head -n 1)")/corpus
  [ -d "$seeds" ] || seeds=""
  echo "== $t"
  # shellcheck disable=SC2086
  if "$bin" -max_total_time="${VE_FUZZ_SECONDS:-30}" -max_len=8192 -rss_limit_mb=2048 \
      -print_final_stats=0 "$corpus" $seeds >"$dir/$t.log" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    tail -n 60 "$dir/$t.log"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
