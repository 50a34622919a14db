#!/usr/bin/env python3
"""Round trip of one keystroke: type one byte into `cat` and wait for the
terminal's echo, median and p99 over a few hundred round trips, through

  - harnex --persistent-session-json (INPUT, then POLL until the echo is in
    a frame; the controller's own polling is part of the figure),
  - a terminal opened directly (the baseline: write to the master, wait for
    the byte to come back),
  - pexpect, with its default delay before each send and with none,
  - tmux's control mode (`tmux -C`, the line protocol a program uses to
    drive tmux): `send-keys -l x` on the control client's standard input,
    then wait for the `%output` notification that carries the echo. Skipped
    when tmux is not installed; the server (on its own socket name) is
    killed at the end.

Usage: bench/persistent_roundtrip.py path/to/harnex [round-trips]
Installs python3-pexpect with apt-get when it is missing and possible.
"""
import base64
import os
import pty
import re
import select
import shutil
import statistics
import subprocess
import sys
import time


def summary(name, samples_ns):
    samples = sorted(s / 1e6 for s in samples_ns)
    p99 = samples[min(len(samples) - 1, int(len(samples) * 0.99))]
    print(f"{name:<34} median {statistics.median(samples):8.3f} ms   p99 {p99:8.3f} ms"
          f"   (n={len(samples)})")


FRAME = re.compile(rb'"bytesBase64Url":"([A-Za-z0-9_-]*)"')


def echo_seen(poll_line):
    """True when the last frame of a poll line ends with the typed byte."""
    frames = FRAME.findall(poll_line)
    if not frames:
        return False
    last = frames[-1]
    return base64.urlsafe_b64decode(last + b"=" * (-len(last) % 4)).endswith(b"x")


def bench_harnex(harnex, rounds):
    proc = subprocess.Popen([harnex, "--persistent-session-json", "--", "cat"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    out = proc.stdout
    reader = open(out.fileno(), "rb", buffering=65536, closefd=False)
    reader.readline()  # started
    payload = base64.urlsafe_b64encode(b"x").rstrip(b"=")
    samples = []
    for i in range(rounds):
        start = time.perf_counter_ns()
        proc.stdin.write(b"INPUT k%d %s\n" % (i, payload))
        reader.readline()
        while True:
            proc.stdin.write(b"POLL\n")
            line = reader.readline()
            if not line:
                sys.exit("harnex ended early")
            if echo_seen(line):
                break
        samples.append(time.perf_counter_ns() - start)
        if i % 64 == 63:  # keep cat's line short
            proc.stdin.write(b"INPUT n%d %s\n" % (i, base64.urlsafe_b64encode(b"\n").rstrip(b"=")))
            reader.readline()
            # Wait for the echoed line feed and cat's copy of the line, so
            # that no later poll mistakes them for a keystroke's echo.
            seen = b""
            while seen.count(b"\r\n") < 2:
                proc.stdin.write(b"POLL\n")
                for frame in FRAME.findall(reader.readline()):
                    seen += base64.urlsafe_b64decode(frame + b"=" * (-len(frame) % 4))
    proc.stdin.write(b"CLOSE\n")
    reader.readline()
    proc.wait()
    return samples


def bench_direct(rounds):
    master, slave = pty.openpty()
    proc = subprocess.Popen(["cat"], stdin=slave, stdout=slave, stderr=slave,
                            start_new_session=True)
    os.close(slave)
    samples = []
    for i in range(rounds):
        start = time.perf_counter_ns()
        os.write(master, b"x")
        got = b""
        while b"x" not in got:
            select.select([master], [], [])
            got += os.read(master, 4096)
        samples.append(time.perf_counter_ns() - start)
        if i % 64 == 63:
            os.write(master, b"\n")
            time.sleep(0.01)
            while select.select([master], [], [], 0)[0]:
                os.read(master, 4096)
    proc.kill()
    proc.wait()
    os.close(master)
    return samples


def bench_pexpect(rounds, delay):
    import pexpect
    child = pexpect.spawn("cat", echo=True)
    if delay is not None:
        child.delaybeforesend = delay
    samples = []
    for i in range(rounds):
        start = time.perf_counter_ns()
        child.send("x")
        child.expect_exact("x")
        samples.append(time.perf_counter_ns() - start)
        if i % 64 == 63:
            child.send("\n")
            child.expect_exact("\n")
    child.close(force=True)
    return samples


def tmux_output(line):
    """The pane's bytes of a `%output %<pane> <data>` line (still escaped:
    tmux writes bytes below space and the backslash as octal), or None."""
    if not line.startswith(b"%output "):
        return None
    parts = line.rstrip(b"\n").split(b" ", 2)
    return parts[2] if len(parts) == 3 else b""


def bench_tmux_control(rounds):
    server = f"roundtrip-bench-{os.getpid()}"
    proc = subprocess.Popen(["tmux", "-L", server, "-f", "/dev/null", "-C", "new-session",
                             "-x", "80", "-y", "24", "cat"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, bufsize=0)
    reader = open(proc.stdout.fileno(), "rb", buffering=65536, closefd=False)

    def next_output():
        while True:
            line = reader.readline()
            if not line:
                sys.exit("tmux control client ended early")
            data = tmux_output(line)
            if data is not None:
                return data

    samples = []
    try:
        # Ready once a command has been answered: the session and its pane exist.
        proc.stdin.write(b"display-message -p ready\n")
        while reader.readline() not in (b"ready\n", b""):
            pass
        for i in range(rounds):
            start = time.perf_counter_ns()
            proc.stdin.write(b"send-keys -l x\n")
            while b"x" not in next_output():
                pass
            samples.append(time.perf_counter_ns() - start)
            if i % 64 == 63:  # keep cat's line short, as the other runners do
                proc.stdin.write(b"send-keys Enter\n")
                # The echoed line feed and cat's copy of the line: two \012.
                seen = 0
                while seen < 2:
                    seen += next_output().count(b"\\012")
    finally:
        stop_tmux_control(proc, reader, server)
    return samples


def stop_tmux_control(proc, reader, server):
    """Kills the bench's tmux server and removes its socket file, which the
    server leaves behind."""
    socket_path = None
    if proc.poll() is None:
        try:
            proc.stdin.write(b"display-message -p '#{socket_path}'\n")
            while True:
                line = reader.readline()
                if not line or line.startswith(b"%end") or line.startswith(b"%error"):
                    break
                if line.startswith(b"/"):
                    socket_path = line.rstrip(b"\n")
            proc.stdin.write(b"kill-server\n")
            proc.stdin.close()
            proc.wait(timeout=5)
        except (OSError, subprocess.TimeoutExpired):
            pass
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    subprocess.run(["tmux", "-L", server, "kill-server"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    if socket_path:
        try:
            os.unlink(socket_path)
        except OSError:
            pass


def ensure_pexpect():
    try:
        import pexpect  # noqa: F401
        return True
    except ImportError:
        pass
    if shutil.which("apt-get") and os.geteuid() == 0:
        subprocess.run(["apt-get", "install", "-y", "-q", "python3-pexpect"],
                       stdout=subprocess.DEVNULL, check=False)
    try:
        import pexpect  # noqa: F401
        return True
    except ImportError:
        print("pexpect unavailable: skipped")
        return False


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    harnex = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    summary("direct terminal", bench_direct(rounds))
    summary("harnex persistent session", bench_harnex(harnex, rounds))
    if shutil.which("tmux"):
        summary("tmux control mode", bench_tmux_control(rounds))
    else:
        print("tmux not installed: tmux control mode skipped")
    if ensure_pexpect():
        summary("pexpect, delaybeforesend 0", bench_pexpect(rounds, 0))
        summary("pexpect, default delaybeforesend", bench_pexpect(min(rounds, 100), None))


if __name__ == "__main__":
    main()
