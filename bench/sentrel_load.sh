#!/usr/bin/env bash
# sentrel's socket loop under concurrent and silent clients, and the peak
# memory of --stdio-loop after ten million requests: runs the
# sentrel_socket_load program (see the comment at its top).
#
# Usage: bench/sentrel_load.sh [build dir]
# Default build dir: $BENCH_BUILD_DIR, else build/bench (the `bench` preset).
# Environment: SECONDS_PER_CASE (default 2), STDIO_REQUESTS (default 10000000).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${BENCH_BUILD_DIR:-$root/build/bench}}"
load="$build/bench/sentrel_socket_load"
sentrel="$build/sentrel/sentrel"
for program in "$load" "$sentrel"; do
  if [[ ! -x "$program" ]]; then
    echo "not found: $program (configure and build the bench preset)" >&2
    exit 1
  fi
done
exec "$load" "$sentrel" "${SECONDS_PER_CASE:-2}" "${STDIO_REQUESTS:-10000000}"
