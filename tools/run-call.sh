#!/usr/bin/env bash
# A two-way video call between two engines on loopback: builds the demo (only
# its own target; configures only when the build folder is new), starts two
# ve_call processes, A and B, that call each other for a few seconds, and
# prints what each side sent, received and drew. Exit code 0 only when both
# sides drew far-end pictures.
#   tools/run-call.sh [--seconds 5] [--codec h264|h265|h263p|h263] [more ve_call options]
#   VE_BUILD_DIR  build folder (default: build)
#   VE_CALL_KEEP=1  keep the call folder (logs, figures) even when the call succeeded
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
dir=${VE_BUILD_DIR:-build}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DVE_WERROR="${VE_WERROR:-OFF}" -DVE_SANITIZE="${VE_SANITIZE:-}" \
    ${VE_CMAKE_ARGS:-} >/dev/null
fi
cmake --build "$dir" --target ve_call
call="$dir/tools/call/ve_call"
# The engine loads its AI scaling library at run time, as on the handset.
export VE_AISCALER_DIR="${VE_AISCALER_DIR:-$(cd "$dir" && pwd)/aiscaler}"

seconds=5
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ve-call.XXXXXX")
limit=$((seconds + 90))
timeout "$limit" "$call" --name A --peer B --dir "$work" --camera front --seconds "$seconds" ${args[@]+"${args[@]}"} \
  >"$work/A.out" 2>"$work/A.err" &
pa=$!
timeout "$limit" "$call" --name B --peer A --dir "$work" --camera back --seconds "$seconds" ${args[@]+"${args[@]}"} \
  >"$work/B.out" 2>"$work/B.err" &
pb=$!
ra=0; wait "$pa" || ra=$?
rb=0; wait "$pb" || rb=$?

for side in A B; do
  cat "$work/$side.out"
  if [ -s "$work/$side.err" ]; then sed "s/^/[$side] stderr: /" "$work/$side.err" | tail -n 5; fi
done
if [ "$ra" -eq 0 ] && [ "$rb" -eq 0 ]; then
  echo "call: both sides drew far-end pictures"
  if [ "${VE_CALL_KEEP:-0}" = 1 ]; then echo "call folder: $work"; else rm -rf "$work"; fi
  exit 0
fi
echo "call: failed (A exit $ra, B exit $rb); logs and figures in $work"
exit 1
