#!/usr/bin/env python3
"""What recording costs: the log-like stream of screen_stream.py (STREAM_MIB
MiB, default 32) printed by `cat` inside a persistent session driven by WAIT
until the command's exit is seen, with the screen model, once without a
recording and once with `--record` (to a file in a temporary directory, on
whatever file system holds it; TMPDIR chooses). Runs alternate, RUNS rounds
(default 5); medians, and the ratio of the recorded run to the other.

Also reports the recording's size and harnex's peak resident memory in the
recorded run. A measurement, not a test: it exits non-zero only when a run's
output byte count differs or the recording is not whole (its last line
unfinished, or its output events fewer than one).

Usage: bench/record_stream.py path/to/harnex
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
from screen_stream import log_stream  # noqa: E402

STREAM_MIB = int(os.environ.get("STREAM_MIB", "32"))
RUNS = int(os.environ.get("RUNS", "5"))


def run(harnex, path, record):
    env = {k: v for k, v in os.environ.items() if not k.startswith("BRELLIX_")}
    env["TERM"] = "xterm-256color"
    options = ["--record", record] if record else []
    start = time.perf_counter()
    proc = subprocess.Popen([harnex, "--persistent-session-json", *options, "--", "cat", path],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    proc.stdout.readline()
    while True:
        proc.stdin.write(b"WAIT 1000\n")
        proc.stdin.flush()
        reply = proc.stdout.readline()
        if b'"state":"running"' not in reply and b'"returnedFrameCount":0' in reply:
            break
    elapsed = time.perf_counter() - start
    with open(f"/proc/{proc.pid}/status") as status:
        hwm = int(next(line for line in status if line.startswith("VmHWM:")).split()[1])
    proc.stdin.write(b"CLOSE\n")
    proc.stdin.close()
    proc.wait()
    return elapsed, json.loads(reply)["outputByteCount"], hwm / 1024


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    harnex = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="harnex-record-bench-")
    try:
        path = os.path.join(work, "stream.log")
        log_stream(path, STREAM_MIB << 20)
        size = os.path.getsize(path)
        plain, recorded, outputs, hwms = [], [], set(), []
        for i in range(RUNS):
            elapsed, output, _ = run(harnex, path, None)
            plain.append(elapsed)
            outputs.add(output)
            cast = os.path.join(work, f"run{i}.cast")
            elapsed, output, hwm = run(harnex, path, cast)
            recorded.append(elapsed)
            outputs.add(output)
            hwms.append(hwm)
            with open(cast, "rb") as f:
                data = f.read()
            if not data.endswith(b"]\n") or data.count(b',"o",') < 1:
                print("FAULT: the recording is not whole")
                return 1
            cast_size = len(data)
            os.unlink(cast)
        if len(outputs) != 1:
            print(f"FAULT: output byte counts differ between runs: {sorted(outputs)}")
            return 1
        p = size / statistics.median(plain) / 2**20
        r = size / statistics.median(recorded) / 2**20
        print(f"log-like stream: {size / 2**20:.1f} MiB, {RUNS} runs each, median")
        print(f"  without recording   {p:7.1f} MiB/s")
        print(f"  with --record       {r:7.1f} MiB/s   {r / p:5.2f}x without")
        print(f"  recording {cast_size / 2**20:.1f} MiB; harnex peak RSS with it "
              f"{statistics.median(hwms):.1f} MiB")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
