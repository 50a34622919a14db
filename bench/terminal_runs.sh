#!/usr/bin/env bash
# Terminal runs of harnex beside the programs a user would otherwise pick,
# side by side in one run, reported as ratios to a minimal poll-based relay
# (bench/reference_relay.cpp):
#   1. output throughput: a file of FLOOD_MIB MiB cat'ed inside the terminal,
#      the runner's output read from a pipe; every byte is counted and checked;
#   2. start-up and teardown: the wall time of running `true` (median), as
#      ratios to the same relay written in C (bench/reference_relay_c.c),
#      which loads no C++ runtime;
#   3. peak resident memory while a runner forwards the same flood.
# Runners: `harnex --`, `harnex --read-only-output-json --` (where it
# applies), `script -qfec` (util-linux), tmux (detached session), and the
# reference relay. A missing peer is skipped with a note.
#
# This is a measurement, not a test: a slow machine gives slow figures, never a
# failure. The script exits non-zero only when a runner lost or added bytes
# (a fault, reported loudly) or when a program it needs is missing.
#
# Usage: bench/terminal_runs.sh [build dir]
#   build dir: argument, else $BENCH_BUILD_DIR, else build/bench (the `bench`
#   preset); it must hold harnex/harnex, bench/reference_relay,
#   bench/reference_relay_c, bench/peak_rss.
# Environment: FLOOD_MIB (default 64), RUNS (throughput repeats, default 5),
#   STARTS (runs of `true` per runner, default 100), TIMER (loop or hyperfine).
# Start-up times: by default (TIMER=loop) a python3 loop that runs the runners
# in turn, one run each per round, so a change in the machine's load touches
# them alike; TIMER=hyperfine runs hyperfine instead (installed with apt-get
# when missing and run as root), which runs all of one command before the
# next: on a shared machine its ratios then follow the load.
set -euo pipefail
export LC_ALL=C

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${BENCH_BUILD_DIR:-$root/build/bench}}"
[[ "$build" = /* ]] || build="$PWD/$build"
flood_mib="${FLOOD_MIB:-64}"
runs="${RUNS:-5}"
starts="${STARTS:-100}"

harnex="$build/harnex/harnex"
relay="$build/bench/reference_relay"
relay_c="$build/bench/reference_relay_c"
peak_rss="$build/bench/peak_rss"
for program in "$harnex" "$relay" "$relay_c" "$peak_rss"; do
  if [[ ! -x "$program" ]]; then
    echo "missing $program; build it with:" >&2
    echo "  cmake --workflow --preset bench   (or: ninja -C <build dir> harnex reference_relay reference_relay_c peak_rss)" >&2
    exit 1
  fi
done
command -v python3 >/dev/null || { echo "python3 is needed for the arithmetic" >&2; exit 1; }

have_script=0; command -v script >/dev/null && have_script=1
have_tmux=0; command -v tmux >/dev/null && have_tmux=1
timer="${TIMER:-loop}"
if [[ "$timer" == hyperfine ]] && ! command -v hyperfine >/dev/null && [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
  apt-get install -y -qq hyperfine >/dev/null 2>&1 || true
fi
have_hyperfine=0; command -v hyperfine >/dev/null && have_hyperfine=1

work="$(mktemp -d /tmp/harnex-terminal-bench-XXXXXX)"
tmux_socket="harnex-bench-$$"
cleanup() {
  if ((have_tmux)); then  # servers left by an interrupted run
    for socket in "/tmp/tmux-$(id -u)/$tmux_socket"*; do
      [[ -S "$socket" ]] && { env -u TMUX tmux -S "$socket" kill-server >/dev/null 2>&1 || true; }
      rm -f "$socket"
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
unset TMUX

# The flood: printable lines of 80 bytes. The terminal turns each "\n" into
# "\r\n", so the bytes that must arrive are the size plus one per newline.
flood="$work/flood.txt"
expected="$(python3 - "$flood" "$flood_mib" <<'PY'
import sys
path, mib = sys.argv[1], int(sys.argv[2])
line = bytes(33 + i % 90 for i in range(79)) + b"\n"
size = mib * 1024 * 1024
data = (line * (size // len(line) + 1))[:size]
open(path, "wb").write(data)
print(size + data.count(b"\n"))
PY
)"

faults=0
now_us() { echo "${EPOCHREALTIME/./}"; }
median() { python3 -c 'import statistics,sys; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }
calc() { python3 -c "print(format($1, '$2'))"; }

# Runs "$@" with its standard output counted by wc -c; prints "<seconds> <bytes> <status>".
timed_count() {
  local start end bytes status
  start="$(now_us)"
  bytes="$("$@" </dev/null | wc -c)"
  status="${PIPESTATUS[0]}"
  end="$(now_us)"
  echo "$(calc "($end - $start) / 1e6" .6f) $bytes $status"
}

relay_cmd=("$relay" --)
harnex_cmd=("$harnex" --)
harnex_ro_cmd=("$harnex" --read-only-output-json --)
# tmux: the session signals a channel once the command has ended and then
# stays (a session that ended by itself could take the server down before the
# client waits on the channel, which then never returns); kill-server ends
# the server. Each run counts start-up, the command, and the request to stop;
# the server's own exit happens after it (kill-server does not wait for it), so
# each run uses a fresh socket name and tmux's figure is a lower bound.
tmux_run() {  # runs "$*" in a detached 80x24 session and waits for it to end
  local socket="$tmux_socket-$BASHPID"
  tmux -L "$socket" -f /dev/null new-session -d -x 80 -y 24 "$*; tmux wait-for -S done; exec sleep 60"
  timeout 600 tmux -L "$socket" wait-for done
  tmux -L "$socket" kill-server >/dev/null 2>&1 || true
}

echo "harnex terminal runs, $(date -u '+%Y-%m-%d %H:%M UTC'), $(uname -sr), $(nproc) cores"
echo "build: $build"
echo

# ---------------------------------------------------------------- throughput
# The runners take turns (one run of each, RUNS rounds), so a change in the
# machine's load touches all of them alike.
flood_relay() { "$relay" -- cat "$flood"; }
flood_harnex() { "$harnex" -- cat "$flood"; }
flood_script() { script -qfec "cat $flood" /dev/null; }
# Not a forwarding path: the one-shot capture keeps 16384 bytes and must
# drain the rest; its figure is the time to run the flood to its end.
flood_ro() { "$harnex" --read-only-output-json -- cat "$flood" >/dev/null; }
# tmux keeps the output on its own screen: the time is from creating the
# session until the command inside has ended, paced by the server reading
# the terminal. No byte count is possible.
flood_tmux() { tmux_run cat "$flood"; }
flood_names=(relay "harnex --")
flood_runners=(flood_relay flood_harnex)
flood_checked=(1 1)
if ((have_script)); then flood_names+=("script -qfec"); flood_runners+=(flood_script); flood_checked+=(1); fi
flood_names+=("harnex --read-only-output-json --"); flood_runners+=(flood_ro); flood_checked+=(0)
if ((have_tmux)); then flood_names+=("tmux (detached, to its screen)"); flood_runners+=(flood_tmux); flood_checked+=(0); fi

echo "1. Output throughput: $flood_mib MiB cat'ed in the terminal, output to a pipe; median of $runs runs"
echo "   expected bytes at the pipe: $expected (the file plus one CR per line)"
declare -A times bad
for ((round = 0; round < runs; round++)); do
  for i in "${!flood_runners[@]}"; do
    read -r t b s < <(timed_count "${flood_runners[$i]}")
    times[$i]+=" $t"
    if ((flood_checked[i])) && [[ "$b" != "$expected" || "$s" != 0 ]]; then
      bad[$i]=1
      echo "   !!! ${flood_names[$i]}: run $((round + 1)) delivered $b bytes (expected $expected), status $s" >&2
    elif [[ "$s" != 0 ]]; then
      bad[$i]=1
      echo "   !!! ${flood_names[$i]}: run $((round + 1)) ended with status $s" >&2
    fi
  done
done
printf '   %-36s %10s %8s  %s\n' runner "MiB/s" ratio "bytes at the pipe"
declare -A rate ratios
for i in "${!flood_runners[@]}"; do
  # shellcheck disable=SC2086  # the list of times is split on purpose
  rate[$i]="$(calc "$flood_mib / $(median ${times[$i]})" .1f)"
  if [[ -n "${bad[$i]:-}" ]]; then
    faults=1; note="BYTE COUNT MISMATCH OR FAILURE"
  elif ((flood_checked[i])); then
    note="all $expected"
  elif [[ "${flood_runners[$i]}" == flood_ro ]]; then
    note="(captures 16384, drains the rest)"
  else
    note="(not countable)"
  fi
  # The ratio is the median of the per-round ratios (relay time / runner
  # time): each round's runs met the same load, so pairing them is steadier
  # than dividing the two medians.
  ratio="$(python3 -c 'import statistics,sys
r, x = sys.argv[1].split(), sys.argv[2].split()
print(format(statistics.median(float(a) / float(b) for a, b in zip(r, x)), ".2f"))' "${times[0]}" "${times[$i]}")"
  ratios[$i]="$ratio"
  printf '   %-36s %10s %8s  %s\n' "${flood_names[$i]}" "${rate[$i]}" "$ratio" "$note"
done
echo "   (ratio: median of the per-round ratios to the relay)"
echo "   target: harnex -- at least 0.90x the relay: ${ratios[1]}x"
echo

# ------------------------------------------------------------- start-up time
echo "2. Start-up and teardown of \`true\`: median wall time of $starts runs"
tmux_true="tmux -L $tmux_socket-\$\$ -f /dev/null new-session -d -x 80 -y 24 'true; tmux wait-for -S done; exec sleep 60'"
tmux_true+=" && timeout 60 tmux -L $tmux_socket-\$\$ wait-for done && (tmux -L $tmux_socket-\$\$ kill-server 2>/dev/null || true)"
names=("C relay" "C++ relay" "harnex --" "harnex --read-only-output-json --")
commands=("$relay_c -- true" "$relay -- true" "$harnex -- true" "$harnex --read-only-output-json -- true")
if ((have_script)); then names+=("script -qfec"); commands+=("script -qfec true /dev/null"); fi
# `true` alone: the floor of a run, with the timer's own cost to start a process.
names+=("true alone (no terminal)"); commands+=("$(command -v true)")
declare -A start_ms
if ((have_hyperfine)) && [[ "$timer" == hyperfine ]]; then
  echo "   (hyperfine $(hyperfine --version | cut -d' ' -f2), 10 warm-up runs; tmux through sh -c, shell time subtracted)"
  hyperfine -N --warmup 10 --runs "$starts" --style none --export-json "$work/starts.json" \
    "${commands[@]}" >"$work/hyperfine.log" 2>&1 || { cat "$work/hyperfine.log" >&2; exit 1; }
  mapfile -t medians < <(python3 -c 'import json,sys
for r in json.load(open(sys.argv[1]))["results"]: print(r["median"] * 1000)' "$work/starts.json")
  for i in "${!names[@]}"; do start_ms[${names[$i]}]="${medians[$i]}"; done
  if ((have_tmux)); then
    hyperfine --warmup 5 --runs "$starts" --style none --export-json "$work/tmux.json" \
      "$tmux_true" >"$work/hyperfine.log" 2>&1 || { cat "$work/hyperfine.log" >&2; exit 1; }
    start_ms[tmux]="$(python3 -c 'import json,sys
print(json.load(open(sys.argv[1]))["results"][0]["median"] * 1000)' "$work/tmux.json")"
  fi
else
  # Interleaved: each round runs every command once, in turn.
  echo "   (python3 timing loop, runners in turn, 10 warm-up rounds; tmux through sh -c, sh -c : subtracted)"
  loop_args=("${commands[@]}")
  if ((have_tmux)); then loop_args+=("sh -c :" "$tmux_true"); fi
  mapfile -t medians < <(python3 - "$starts" "$have_tmux" "${loop_args[@]}" <<'PY'
import shlex, statistics, subprocess, sys, time
n, tmux, commands = int(sys.argv[1]), sys.argv[2] == "1", sys.argv[3:]
argvs = [shlex.split(c) for c in commands]
if tmux:  # the last two run through the shell
    argvs[-2:] = [["sh", "-c", ":"], ["sh", "-c", commands[-1]]]
def once(a):
    t = time.perf_counter()
    subprocess.run(a, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t
for _ in range(10):
    for a in argvs: once(a)
times = [[] for _ in argvs]
for _ in range(n):
    for i, a in enumerate(argvs): times[i].append(once(a))
medians = [statistics.median(t) * 1000 for t in times]
if tmux:
    medians[-2:] = [medians[-1] - medians[-2]]
for m in medians: print(m)
PY
  )
  for i in "${!names[@]}"; do start_ms[${names[$i]}]="${medians[$i]}"; done
  if ((have_tmux)); then start_ms[tmux]="${medians[${#names[@]}]}"; fi
fi
printf '   %-36s %10s %8s\n' runner "ms" "ratio"
((have_tmux)) && names+=(tmux)
for name in "${names[@]}"; do
  printf '   %-36s %10s %8s\n' "$name" "$(calc "${start_ms[$name]}" .2f)" \
    "$(calc "${start_ms[$name]} / ${start_ms["C relay"]}" .2f)"
done
echo "   (ratio: to the C relay)"
echo "   target: harnex -- and harnex --read-only-output-json -- at most 1.30x the C relay"
echo

# ----------------------------------------------------------------- peak RSS
echo "3. Peak resident memory while forwarding the $flood_mib MiB flood to a pipe"
echo "   (wait4's figure: the largest of the runner and what it reaped, e.g. cat)"
printf '   %-36s %10s  %s\n' runner "peak KiB" "bytes"
declare -A rss
peak() {  # name, what to check ("bytes" or "status"), then the runner words
  local name="$1" check="$2"; shift 2
  local bytes status note
  bytes="$("$peak_rss" --output "$work/rss" -- "$@" cat "$flood" </dev/null | wc -c)"
  status="${PIPESTATUS[0]}"
  rss[$name]="$(cat "$work/rss")"
  if [[ "$check" == bytes ]]; then
    note="all $expected"
    [[ "$bytes" == "$expected" && "$status" == 0 ]] || { faults=1; note="BYTE COUNT MISMATCH ($bytes, status $status)"; }
  else
    note="(one JSON line, status $status)"
    [[ "$status" == 0 ]] || faults=1
  fi
  printf '   %-36s %10s  %s\n' "$name" "${rss[$name]}" "$note"
}
"$peak_rss" --output "$work/rss" -- cat "$flood" >/dev/null
printf '   %-36s %10s  %s\n' "cat alone" "$(cat "$work/rss")" "(the flood itself, to /dev/null)"
peak relay bytes "${relay_cmd[@]}"
peak "harnex --" bytes "${harnex_cmd[@]}"
peak "harnex --read-only-output-json --" status "${harnex_ro_cmd[@]}"
if ((have_script)); then
  bytes="$("$peak_rss" --output "$work/rss" -- script -qfec "cat $flood" /dev/null </dev/null | wc -c)"
  note="all $expected"; [[ "$bytes" == "$expected" ]] || { faults=1; note="BYTE COUNT MISMATCH ($bytes)"; }
  printf '   %-36s %10s  %s\n' "script -qfec" "$(cat "$work/rss")" "$note"
fi
if ((have_tmux)); then
  # The server is a daemon, so wait4 cannot see it: its own high-water mark
  # (VmHWM) is read while the session still exists, after the flood.
  tmux -L "$tmux_socket" -f /dev/null new-session -d -x 80 -y 24 \
    "cat $flood; tmux wait-for -S done; sleep 60"
  timeout 600 tmux -L "$tmux_socket" wait-for done
  server="$(tmux -L "$tmux_socket" display-message -p '#{pid}')"
  kib="$(awk '/^VmHWM:/ {print $2}' "/proc/$server/status" 2>/dev/null || echo '?')"
  tmux -L "$tmux_socket" kill-server >/dev/null 2>&1 || true
  printf '   %-36s %10s  %s\n' "tmux server" "$kib" "(its own VmHWM; output kept on its screen)"
fi
echo "   target: harnex -- below 8192 KiB: ${rss["harnex --"]} KiB"
echo

if ((faults)); then
  echo "!!! A RUNNER LOST OR ADDED BYTES (or failed): see the lines marked above." >&2
  exit 2
fi
