#!/usr/bin/env bash
# A two-way video call between two engines on loopback: builds the demo (only
# its own target; configures only when the build folder is new), starts two
# ve_call processes, A and B, that call each other for a few seconds, shows a
# progress line a second from each side, then what each side sent, received
# and drew, and how well. Exit code 0 only when both sides did their part.
#   tools/run-call.sh [ve_call options]     (tools/run-call.sh --help lists them)
#   VE_BUILD_DIR    build folder (default: build)
#   VE_CALL_KEEP=1  keep the call folder (logs, figures) even when the call succeeded
#   VE_CALL_BIN     a built ve_call to use as it is (nothing is set up or built);
#                   --front engine takes the ve_call_engine beside it
set -euo pipefail
cd "$(dirname "$0")/.."
prog=run-call.sh

fail() {
  echo "$prog: $*" >&2
  exit 2
}

help_text() {
  cat <<EOF
usage: tools/run-call.sh [options]
A two-way call between two engines on 127.0.0.1, side A with the front camera
and side B with the back camera; each option applies to both sides.
options:
EOF
  "$call" --help-call
  cat <<EOF
environment:
  VE_CALL_KEEP=1  keep the call folder (logs, figures, snapshots) after a good call
  VE_BUILD_DIR    build folder (default: build)
  VE_CALL_BIN     a built ve_call to use as it is (--front engine: the
                  ve_call_engine beside it)
To put another program at the far end, run ve_call itself: $call --help
EOF
}

# What the script gives each side itself, and what needs another far end.
for arg in "$@"; do
  case "$arg" in
    --name | --peer | --dir | --camera | --summary-file)
      fail "$arg: set by $prog for each side" ;;
    --check)
      fail "$arg: not an option of a call" ;;
    --remote-ip | --remote-port | --local-ip | --local-port | --make-pictures | --sprop-*)
      fail "$arg: $prog calls between two engines; for another far end run ve_call itself (ve_call --help)" ;;
  esac
done

# The session functions are ve_call's, through the engine's shared library;
# the engine object is ve_call_engine's, which has the engine linked in.
program=ve_call
prev=
for arg in "$@"; do
  if [ "$prev" = --front ] && [ "$arg" = engine ]; then program=ve_call_engine; fi
  prev=$arg
done

# The demo, built unless one is given.
if [ -n "${VE_CALL_BIN:-}" ]; then
  call=$VE_CALL_BIN
  [ -x "$call" ] || fail "VE_CALL_BIN=$call: not a program"
  if [ "$program" != ve_call ]; then
    call="$(dirname "$VE_CALL_BIN")/$program"
    [ -x "$call" ] || fail "--front engine: no $program beside VE_CALL_BIN=$VE_CALL_BIN"
  fi
else
  tools/setup.sh
  dir=${VE_BUILD_DIR:-build}
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -DVE_WERROR="${VE_WERROR:-OFF}" -DVE_SANITIZE="${VE_SANITIZE:-}" \
      ${VE_CMAKE_ARGS:-} >/dev/null || fail "cmake could not configure $dir"
  fi
  log="$dir/run-call-build.log"
  if ! cmake --build "$dir" --target "$program" >"$log" 2>&1; then
    cat "$log" >&2
    fail "the demo did not build (log above, kept in $log)"
  fi
  call="$dir/tools/call/$program"
  # The engine loads its AI scaling library at run time, as on the handset.
  export VE_AISCALER_DIR="${VE_AISCALER_DIR:-$(cd "$dir" && pwd)/aiscaler}"
fi

for arg in "$@"; do
  if [ "$arg" = --help ] || [ "$arg" = -h ] || [ "$arg" = --help-call ]; then
    help_text
    exit 0
  fi
done

# The demo checks the options itself: one line naming the option and why.
if ! refusal=$("$call" --check --name A --peer B "$@" 2>&1 >/dev/null); then
  fail "${refusal#ve_call: }"
fi
seconds=5
prev=
for arg in "$@"; do
  if [ "$prev" = --seconds ]; then seconds=$arg; fi
  prev=$arg
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ve-call.XXXXXX")
pa=
pb=
stop() {
  for pid in $pa $pb; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
  echo "$prog: interrupted" >&2
  exit 130
}
trap stop INT TERM

limit=$((seconds + 90))
timeout "$limit" "$call" --name A --peer B --dir "$work" --camera front --summary-file "$work/A.summary" \
  "$@" 2>"$work/A.err" &
pa=$!
timeout "$limit" "$call" --name B --peer A --dir "$work" --camera back --summary-file "$work/B.summary" \
  "$@" 2>"$work/B.err" &
pb=$!
ra=0; wait "$pa" || ra=$?
rb=0; wait "$pb" || rb=$?
trap - INT TERM

for s in A B; do
  if [ -s "$work/$s.summary" ]; then cat "$work/$s.summary"; fi
  if [ -s "$work/$s.err" ]; then sed "s/^/[$s] stderr: /" "$work/$s.err" | tail -n 5; fi
done
if [ "$ra" -eq 0 ] && [ "$rb" -eq 0 ]; then
  echo "call: both sides did their part"
  if [ "${VE_CALL_KEEP:-0}" = 1 ]; then
    echo "call folder: $work"
  else
    # The snapshots stay for a look at what was drawn; the rest goes.
    find "$work" -mindepth 1 ! -name '*.jpg' -delete
    if [ -z "$(ls -A "$work")" ]; then rmdir "$work"; else echo "snapshots kept in $work"; fi
  fi
  exit 0
fi
echo "call: failed (A exit $ra, B exit $rb); logs and figures in $work"
exit 1
