#!/usr/bin/env bash
# Window change to the command's own SIGWINCH, through harnex's interactive
# launch (plain and with the control channel) beside the command straight on
# the window and an attached tmux client: bench/window_change_latency.cpp
# says what is measured. A measurement, not a test: it ends non-zero only
# when a program is missing or a window change never reached the command.
#
# Usage: bench/window_change.sh [build dir]
#   build dir: argument, else $BENCH_BUILD_DIR, else build/bench; it must
#   hold harnex/harnex and bench/window_change_latency.
# Environment: CHANGES (window changes per way, default 300).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${BENCH_BUILD_DIR:-$root/build/bench}}"
[[ "$build" = /* ]] || build="$PWD/$build"
harnex="$build/harnex/harnex"
latency="$build/bench/window_change_latency"
for program in "$harnex" "$latency"; do
  if [[ ! -x "$program" ]]; then
    echo "missing $program; build it with: cmake --workflow --preset bench" >&2
    exit 1
  fi
done
unset TMUX
out="$("$latency" "$harnex" "${CHANGES:-300}")"
echo "$out"
if grep -q 'LOST\|no change arrived\|never became ready\|could not start' <<<"$out"; then
  echo "!!! a window change did not reach the command (see above)" >&2
  exit 2
fi
