#!/usr/bin/env python3
"""How soon a waiting controller learns that output arrived.

The child is `cat` reading a FIFO that this script writes to, so the output
is produced at a moment the script chooses, while the controller is already
waiting. Each round writes one byte into the FIFO and measures until the
controller holds it, median and p99 over a few hundred rounds:

  - direct terminal: the same `cat < fifo` on a terminal this script opens,
    waiting for the master to become readable (the baseline: FIFO, child
    and terminal alone);
  - harnex --persistent-session-json with WAIT 60000 sent before the byte;
  - the same session with a POLL loop as tight as the controller can send;
  - the same session with a POLL loop that pauses 10 ms between polls (a
    typical polling client);
  - the visible launch's control socket with WAIT 60000 (harnex itself on a
    terminal opened here), and with a tight POLL loop.

WAIT's own cost is its figure minus the direct terminal's.

Usage: bench/wait_latency.py path/to/harnex [rounds]
"""
import base64
import os
import pty
import re
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

FRAME = re.compile(rb'"bytesBase64Url":"([A-Za-z0-9_-]*)"')
SETTLE_S = 0.002  # lets the controller's request reach its wait before the byte


def summary(name, samples_ns):
    samples = sorted(s / 1e6 for s in samples_ns)
    p99 = samples[min(len(samples) - 1, int(len(samples) * 0.99))]
    print(f"{name:<40} median {statistics.median(samples):8.3f} ms   p99 {p99:8.3f} ms"
          f"   (n={len(samples)})", flush=True)


def frame_bytes(line):
    out = b""
    for text in FRAME.findall(line):
        out += base64.urlsafe_b64decode(text + b"=" * (-len(text) % 4))
    return out


def child_command(fifo):
    # stty -echo: only the FIFO's bytes reach the terminal's output.
    return ["sh", "-c", 'stty -echo; exec cat < "$0"', fifo]


def bench_direct(fifo, rounds):
    pid, master = pty.fork()
    if pid == 0:
        os.execvp("sh", child_command(fifo))
    writer = os.open(fifo, os.O_WRONLY)
    samples = []
    for _ in range(rounds):
        start = time.perf_counter_ns()
        os.write(writer, b"x")
        select.select([master], [], [])
        os.read(master, 4096)
        samples.append(time.perf_counter_ns() - start)
    os.close(writer)
    os.close(master)
    os.waitpid(pid, 0)
    return samples


class Persistent:
    def __init__(self, harnex, fifo):
        self.proc = subprocess.Popen([harnex, "--persistent-session-json", "--"] +
                                     child_command(fifo),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self.reader = open(self.proc.stdout.fileno(), "rb", buffering=65536, closefd=False)
        self.reader.readline()  # started
        self.writer = os.open(fifo, os.O_WRONLY)
        self.ask("POLL")  # whatever stty printed

    def ask(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        return self.reader.readline()

    def close(self):
        os.close(self.writer)
        self.ask("CLOSE")
        self.proc.wait()


def bench_persistent_wait(harnex, fifo, rounds):
    s = Persistent(harnex, fifo)
    samples = []
    for _ in range(rounds):
        s.proc.stdin.write(b"WAIT 60000\n")
        time.sleep(SETTLE_S)
        start = time.perf_counter_ns()
        os.write(s.writer, b"x")
        line = s.reader.readline()
        samples.append(time.perf_counter_ns() - start)
        assert frame_bytes(line) == b"x", line[:200]
    s.close()
    return samples


def bench_persistent_poll(harnex, fifo, rounds, pause_s):
    s = Persistent(harnex, fifo)
    samples = []
    for _ in range(rounds):
        start = time.perf_counter_ns()
        os.write(s.writer, b"x")
        while frame_bytes(s.ask("POLL")) != b"x":
            if pause_s:
                time.sleep(pause_s)
        samples.append(time.perf_counter_ns() - start)
    s.close()
    return samples


def socket_request(path, line):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
        c.connect(path)
        c.sendall(line.encode() + b"\n")
        out = b""
        while not out.endswith(b"\n"):
            chunk = c.recv(65536)
            if not chunk:
                break
            out += chunk
        return out


def bench_socket(harnex, fifo, rounds, use_wait):
    session_id = f"lcs_bench_{os.getpid()}_{int(use_wait)}"
    path = f"/tmp/brellix-visible-{session_id}.sock"
    env = dict(os.environ, BRELLIX_VISIBLE_CONTROL="1", BRELLIX_VISIBLE_SESSION_ID=session_id)
    env.pop("BRELLIX_ACTIVE", None)
    pid, master = pty.fork()
    if pid == 0:
        os.execve(harnex, [harnex, "--"] + child_command(fifo), env)
    # harnex's own terminal: read and discard what it shows.
    stop = threading.Event()

    def drain_shown():
        while not stop.is_set():
            try:
                if select.select([master], [], [], 0.1)[0]:
                    os.read(master, 65536)
            except OSError:
                return

    shower = threading.Thread(target=drain_shown, daemon=True)
    shower.start()
    deadline = time.monotonic() + 10
    while True:
        try:
            if b'"event":"poll"' in socket_request(path, "POLL"):
                break
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise SystemExit("control socket never answered")
        time.sleep(0.01)
    writer = os.open(fifo, os.O_WRONLY)
    samples = []
    for _ in range(rounds):
        if use_wait:
            result = {}
            waiter = threading.Thread(
                target=lambda: result.setdefault("line", socket_request(path, "WAIT 60000")))
            waiter.start()
            time.sleep(SETTLE_S)
            start = time.perf_counter_ns()
            os.write(writer, b"x")
            waiter.join()
            samples.append(time.perf_counter_ns() - start)
            assert frame_bytes(result["line"]) == b"x", result["line"][:200]
        else:
            start = time.perf_counter_ns()
            os.write(writer, b"x")
            while frame_bytes(socket_request(path, "POLL")) != b"x":
                pass
            samples.append(time.perf_counter_ns() - start)
    os.close(writer)
    socket_request(path, "CLOSE")
    os.waitpid(pid, 0)
    stop.set()
    os.close(master)
    try:
        os.unlink(path)
    except OSError:
        pass
    return samples


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    harnex = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    with tempfile.TemporaryDirectory() as scratch:
        fifo = os.path.join(scratch, "fifo")
        runs = [
            ("direct terminal (baseline)", lambda: bench_direct(fifo, rounds)),
            ("persistent: WAIT 60000", lambda: bench_persistent_wait(harnex, fifo, rounds)),
            ("persistent: tight POLL loop", lambda: bench_persistent_poll(harnex, fifo, rounds, 0)),
            ("persistent: POLL every 10 ms",
             lambda: bench_persistent_poll(harnex, fifo, rounds, 0.010)),
            ("control socket: WAIT 60000", lambda: bench_socket(harnex, fifo, rounds, True)),
            ("control socket: tight POLL loop", lambda: bench_socket(harnex, fifo, rounds, False)),
        ]
        for name, run in runs:
            os.mkfifo(fifo)
            summary(name, run())
            os.unlink(fifo)


if __name__ == "__main__":
    main()
