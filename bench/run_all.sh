#!/usr/bin/env bash
# Runs every bench/*.sh script (except this one) in turn, in name order, and
# says at the end which of them did not finish cleanly. A benchmark reports
# figures; a script ends non-zero only for a fault it found (such as lost
# bytes) or a program it could not find, never because the machine is slow.
#
# Usage: bench/run_all.sh [build dir]
#   The build dir (default: $BENCH_BUILD_DIR, else build/bench, the `bench`
#   preset) is exported as BENCH_BUILD_DIR for the scripts that read it.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="${1:-${BENCH_BUILD_DIR:-$root/build/bench}}"
[[ "$build" = /* ]] || build="$PWD/$build"
export BENCH_BUILD_DIR="$build"
self="$(basename "$0")"

failed=()
for script in "$here"/*.sh; do
  name="$(basename "$script")"
  [[ "$name" == "$self" ]] && continue
  echo "=== $name"
  if [[ "$name" == sentrel_rate.sh ]]; then
    # takes its programs as arguments rather than a build dir
    bash "$script" "$build/sentrel/sentrel" "$build/bench/line_echo_reference" || failed+=("$name")
  else
    bash "$script" "$build" || failed+=("$name")
  fi
  echo
done

if ((${#failed[@]})); then
  echo "did not finish cleanly: ${failed[*]}" >&2
  exit 1
fi
echo "all benchmarks finished"
