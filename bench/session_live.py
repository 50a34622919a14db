#!/usr/bin/env python3
"""A session that keeps running while nobody asks: live reading, history and
styles, side by side in one run.

1. Throughput of the log-like stream (screen_stream.py's, STREAM_MIB MiB,
   default 32) printed by `cat`, RUNS rounds (default 3), alternating:
     - harnex --persistent-session-json driven by WAIT 1000 (reads on request);
     - the same with --keep-reading, driven the same way;
     - --keep-reading with no request at all: timed until the command,
       after `cat`, opens a FIFO this script waits on (no polling);
     - a detached tmux session (screen_stream.py's runner).
   Medians and ratios to tmux.
2. Round trips at 200x50 with a full 10,000-row history of 200-column rows
   (some in colour): `HISTORY` of 1000 rows and `SCREEN styles`, median and
   p99 of ROUNDS requests (default 300), and harnex's peak resident memory
   (VmHWM) then.
3. A flood of FLOOD_MIB MiB (default 1024) under --keep-reading with no
   request: the time it takes, harnex's peak resident memory, and the
   frames a POLL then returns (at most the 256 KiB cap) and counts dropped.

A measurement, not a test: a slow machine gives slow figures. The script
exits non-zero only when a runner's output or answer is wrong.

Usage: bench/session_live.py path/to/harnex
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from screen_stream import log_stream, run_tmux  # noqa: E402

STREAM_MIB = int(os.environ.get("STREAM_MIB", "32"))
FLOOD_MIB = int(os.environ.get("FLOOD_MIB", "1024"))
RUNS = int(os.environ.get("RUNS", "3"))
ROUNDS = int(os.environ.get("ROUNDS", "300"))


class Harnex:
    def __init__(self, harnex, command, options=()):
        env = {k: v for k, v in os.environ.items() if not k.startswith("BRELLIX_")}
        env["TERM"] = "xterm-256color"
        self.proc = subprocess.Popen(
            [harnex, "--persistent-session-json", *options, "--", *command],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.reply()

    def reply(self):
        line = self.proc.stdout.readline()
        if not line:
            sys.exit("harnex ended unexpectedly")
        return line

    def request(self, line):
        self.proc.stdin.write(line + b"\n")
        self.proc.stdin.flush()
        return self.reply()

    def peak_rss_mib(self):
        with open(f"/proc/{self.proc.pid}/status") as status:
            hwm = next(line for line in status if line.startswith("VmHWM:")).split()[1]
        return int(hwm) / 1024

    def close(self):
        self.request(b"CLOSE")
        self.proc.stdin.close()
        self.proc.wait()


def run_waiting(harnex, path, options):
    start = time.perf_counter()
    session = Harnex(harnex, ["cat", path], options)
    while True:
        reply = session.request(b"WAIT 1000")
        if b'"state":"running"' not in reply and b'"returnedFrameCount":0' in reply:
            break
    elapsed = time.perf_counter() - start
    session.close()
    return elapsed


def run_unasked(harnex, command_prefix, work):
    """--keep-reading, no request: until the command opens the FIFO."""
    fifo = os.path.join(work, "done.fifo")
    if os.path.exists(fifo):
        os.unlink(fifo)
    os.mkfifo(fifo)
    start = time.perf_counter()
    session = Harnex(harnex, ["sh", "-c", command_prefix + '; echo > "$0"', fifo],
                     ["--keep-reading"])
    with open(fifo) as done:  # blocks until the command opens it
        done.read()
    elapsed = time.perf_counter() - start
    return elapsed, session


def throughput(harnex, path, work):
    size = os.path.getsize(path)
    have_tmux = shutil.which("tmux") is not None
    times = {"reads on request (WAIT)": [], "--keep-reading, WAIT": [],
             "--keep-reading, no request": [], "tmux (detached)": []}
    for _ in range(RUNS):
        times["reads on request (WAIT)"].append(run_waiting(harnex, path, []))
        times["--keep-reading, WAIT"].append(run_waiting(harnex, path, ["--keep-reading"]))
        elapsed, session = run_unasked(harnex, f"cat '{path}'", work)
        reply = json.loads(session.request(b"SCREEN"))
        if reply["outputByteCount"] < size:
            sys.exit("FAULT: --keep-reading read less than the stream")
        session.close()
        times["--keep-reading, no request"].append(elapsed)
        if have_tmux:
            times["tmux (detached)"].append(run_tmux(path))
    print(f"log-like stream: {size / 2**20:.1f} MiB, {RUNS} runs each, median")
    tmux_rate = size / statistics.median(times["tmux (detached)"]) / 2**20 if have_tmux else None
    for name, samples in times.items():
        if not samples:
            print(f"  {name:<28} skipped (not installed)")
            continue
        rate = size / statistics.median(samples) / 2**20
        ratio = f"   {rate / tmux_rate:5.2f}x tmux" if tmux_rate else ""
        print(f"  {name:<28} {rate:7.1f} MiB/s{ratio}")


def timed(session, line, check):
    samples = []
    for _ in range(ROUNDS):
        start = time.perf_counter_ns()
        reply = session.request(line)
        samples.append(time.perf_counter_ns() - start)
    check(json.loads(reply))
    samples.sort()
    return statistics.median(samples) / 1e6, samples[int(len(samples) * 0.99)] / 1e6


def round_trips(harnex, work):
    path = os.path.join(work, "rows.txt")
    with open(path, "w") as out:
        # Rows of 199 visible characters (one short of the width, so none
        # wraps), every fifth word in colour.
        for i in range(12000):
            visible, text, j = f"{i:06d}", f"{i:06d}", 0
            while True:
                word = f" w{j:03d}"
                if len(visible) + len(word) > 199:
                    break
                visible += word
                text += f"\033[3{j % 8}m{word}\033[0m" if j % 5 == 0 else word
                j += 1
            pad = "." * (199 - len(visible))
            out.write(text + pad + "\n")
    session = Harnex(harnex, ["sh", "-c", f"cat '{path}'; exec cat"], ["--history-rows", "10000"])
    session.request(b"RESIZE 200 50")
    settled = json.loads(session.request(b"SETTLE 500 60000"))
    oldest = settled["oldestRow"]
    top = settled["topRow"]
    if top - oldest != 10000:
        sys.exit(f"FAULT: the history keeps {top - oldest} rows, not 10000")

    def check_history(reply):
        if len(reply["lines"]) != 1000:
            sys.exit("FAULT: HISTORY did not answer 1000 rows")

    def check_styles(reply):
        if len(reply["styles"]) != 50:
            sys.exit("FAULT: SCREEN styles did not answer 50 rows")

    history = timed(session, b"HISTORY %d 1000" % (oldest + 4000), check_history)
    styles = timed(session, b"SCREEN styles", check_styles)
    plain = timed(session, b"SCREEN", lambda reply: None)
    rss = session.peak_rss_mib()
    session.close()
    print(f"at 200x50 with a full 10,000-row history (Python client round trip):")
    print(f"  HISTORY 1000 rows: median {history[0]:.3f} ms, p99 {history[1]:.3f} ms")
    print(f"  SCREEN styles:     median {styles[0]:.3f} ms, p99 {styles[1]:.3f} ms")
    print(f"  SCREEN:            median {plain[0]:.3f} ms, p99 {plain[1]:.3f} ms")
    print(f"  harnex peak RSS {rss:.1f} MiB")


def flood(harnex, work):
    size = FLOOD_MIB << 20
    elapsed, session = run_unasked(
        harnex, f"yes 'flood 0123456789 abcdefghijklmnopqrstuvwxyz' | head -c {size}", work)
    rss = session.peak_rss_mib()
    poll = json.loads(session.request(b"POLL"))
    returned = sum(frame["byteCount"] for frame in poll["frames"])
    screen = json.loads(session.request(b"SCREEN"))
    session.close()
    if poll["outputByteCount"] < size or returned > 262144:
        sys.exit("FAULT: the flood was not read whole, or a POLL passed the cap")
    print(f"flood of {FLOOD_MIB} MiB, --keep-reading, no request: {elapsed:.1f} s "
          f"({size / elapsed / 2**20:.1f} MiB/s), harnex peak RSS {rss:.1f} MiB; "
          f"POLL then: {returned} bytes, {poll['droppedFrameCount']} frames dropped; "
          f"history {screen['topRow'] - screen['oldestRow']} rows")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    harnex = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="harnex-session-bench-")
    try:
        path = os.path.join(work, "stream.log")
        log_stream(path, STREAM_MIB << 20)
        throughput(harnex, path, work)
        round_trips(harnex, work)
        if FLOOD_MIB > 0:
            flood(harnex, work)
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
