#!/usr/bin/env python3
"""The screen model's cost on the whole path, side by side in one run.

1. Throughput: a log-like stream (STREAM_MIB MiB, default 32: lines of 20 to
   140 characters, some in colour, a few wide characters) printed by `cat`
   inside the terminal, until the command's exit is seen:
     - harnex --persistent-session-json driven by WAIT, with the screen model;
     - the same without the model (HARNEX_BENCH_WITHOUT_SCREEN_MODEL=1, a
       setting for this benchmark only);
     - a detached tmux session fed the same stream (tmux parses it into its
       own screen), timed until `cat` has ended inside it.
   Runners alternate, RUNS rounds (default 3); medians and ratios to tmux.
2. SCREEN round trips (median and p99 of ROUNDS requests, default 300) at
   80x24 and at 500x200 with a full screen, and harnex's peak resident
   memory (VmHWM) after the 500x200 run.

A measurement, not a test: a slow machine gives slow figures. The script
exits non-zero only when a runner's output or screen is wrong.

Usage: bench/screen_stream.py path/to/harnex
"""
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

STREAM_MIB = int(os.environ.get("STREAM_MIB", "32"))
RUNS = int(os.environ.get("RUNS", "3"))
ROUNDS = int(os.environ.get("ROUNDS", "300"))


def log_stream(path, size):
    rng = random.Random(7)
    words = ["request", "served", "in", "ms", "worker", "queue", "id", "ok", "GET",
             "/api/v1/items", "status=200", "cache", "miss", "user", "retry"]
    with open(path, "w", encoding="utf-8") as out:
        written = 0
        n = 0
        while written < size:
            n += 1
            length = rng.randint(20, 140)
            text = f"2026-12-12T21:{n % 60:02d}:{n % 60:02d} "
            while len(text) < length:
                text += rng.choice(words) + " "
            text = text[:length]
            if n % 7 == 0:
                text = "\033[32mINFO\033[0m " + text
            if n % 50 == 0:
                text += " 日本語"
            line = text + "\n"
            out.write(line)
            written += len(line.encode())


class Harnex:
    def __init__(self, harnex, command, model=True):
        env = dict(os.environ, TERM="xterm-256color")
        env = {k: v for k, v in env.items() if not k.startswith("BRELLIX_")}
        if not model:
            env["HARNEX_BENCH_WITHOUT_SCREEN_MODEL"] = "1"
        self.proc = subprocess.Popen([harnex, "--persistent-session-json", "--", *command],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env)
        self.out = self.proc.stdout
        self.reply()

    def reply(self):
        line = self.out.readline()
        if not line:
            sys.exit("harnex ended unexpectedly")
        return line

    def request(self, line):
        self.proc.stdin.write(line + b"\n")
        self.proc.stdin.flush()
        return self.reply()

    def close(self):
        self.request(b"CLOSE")
        self.proc.stdin.close()
        self.proc.wait()


def run_harnex(harnex, path, model):
    start = time.perf_counter()
    session = Harnex(harnex, ["cat", path], model)
    while True:
        reply = session.request(b"WAIT 1000")
        if b'"state":"running"' not in reply and b'"returnedFrameCount":0' in reply:
            break
    elapsed = time.perf_counter() - start
    output = json.loads(reply)["outputByteCount"]
    session.close()
    return elapsed, output


TMUX_RUNS = iter(range(1 << 30))


def run_tmux(path):
    # A server of its own per run: a server just told to end may still hold
    # its socket when the next run starts.
    socket = f"harnex-screen-bench-{os.getpid()}-{next(TMUX_RUNS)}"
    tmux = ["tmux", "-L", socket, "-f", "/dev/null"]
    start = time.perf_counter()
    subprocess.run(tmux + ["new-session", "-d", "-x", "80", "-y", "24",
                           f"cat '{path}'; tmux -L {socket} wait-for -S done; sleep 60"],
                   check=True)
    subprocess.run(tmux + ["wait-for", "done"], check=True)
    elapsed = time.perf_counter() - start
    subprocess.run(tmux + ["kill-server"], check=False)
    try:
        os.unlink(os.path.join(os.environ.get("TMUX_TMPDIR", "/tmp"), f"tmux-{os.getuid()}", socket))
    except OSError:
        pass
    return elapsed


def screen_round_trips(harnex, path, cols, rows):
    session = Harnex(harnex, ["sh", "-c", f"cat '{path}'; exec cat"])
    session.request(b"RESIZE %d %d" % (cols, rows))
    session.request(b"SETTLE 300 60000")
    samples = []
    for _ in range(ROUNDS):
        start = time.perf_counter_ns()
        reply = session.request(b"SCREEN")
        samples.append(time.perf_counter_ns() - start)
    screen = json.loads(reply)
    if screen["rows"] != rows or len(screen["lines"]) != rows:
        sys.exit(f"wrong screen at {cols}x{rows}")
    with open(f"/proc/{session.proc.pid}/status") as status:
        hwm = next(line for line in status if line.startswith("VmHWM:")).split()[1]
    session.close()
    samples.sort()
    return (statistics.median(samples) / 1e6, samples[int(len(samples) * 0.99)] / 1e6,
            int(hwm) / 1024)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    harnex = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="harnex-screen-bench-")
    try:
        path = os.path.join(work, "stream.log")
        log_stream(path, STREAM_MIB << 20)
        size = os.path.getsize(path)
        have_tmux = shutil.which("tmux") is not None
        times = {"harnex, screen model": [], "harnex, no model": [], "tmux (detached)": []}
        outputs = set()
        for _ in range(RUNS):
            elapsed, output = run_harnex(harnex, path, True)
            times["harnex, screen model"].append(elapsed)
            outputs.add(output)
            elapsed, output = run_harnex(harnex, path, False)
            times["harnex, no model"].append(elapsed)
            outputs.add(output)
            if have_tmux:
                times["tmux (detached)"].append(run_tmux(path))
        if len(outputs) != 1:
            print(f"FAULT: output byte counts differ between runs: {sorted(outputs)}")
            return 1
        print(f"log-like stream: {size / 2**20:.1f} MiB, {RUNS} runs each, median")
        tmux_rate = (size / statistics.median(times["tmux (detached)"]) / 2**20
                     if have_tmux else None)
        for name, samples in times.items():
            if not samples:
                print(f"  {name:<24} skipped (not installed)")
                continue
            rate = size / statistics.median(samples) / 2**20
            ratio = f"   {rate / tmux_rate:5.2f}x tmux" if tmux_rate else ""
            print(f"  {name:<24} {rate:7.1f} MiB/s{ratio}")
        screen_file = os.path.join(work, "screen.txt")
        with open(screen_file, "w") as out:
            for i in range(400):
                out.write(("row %d " % i) * 80 + "\n")
        for cols, rows in [(80, 24), (500, 200)]:
            median, p99, hwm = screen_round_trips(harnex, screen_file, cols, rows)
            print(f"SCREEN at {cols}x{rows}: median {median:.3f} ms, p99 {p99:.3f} ms "
                  f"(Python client round trip); harnex peak RSS {hwm:.1f} MiB")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
