#!/usr/bin/env python3
"""The attach client against `tmux attach`, side by side.

1. First full screen: a session at 200x50 whose screen is full (50 rows of
   200 columns, some in colour, the last row ending in a marker). Timed from
   starting the client in a fresh 200x50 pseudo-terminal until that
   terminal has received the marker (both draw top to bottom, so the whole
   screen is drawn then):
     - `harnex --attach <id>` to the interactive launch with its control
       channel;
     - `tmux attach` to a detached tmux session showing the same screen.
2. Keystroke echo: `cat` with the terminal's echo on; one key typed into
   the client's terminal, timed until its echo comes back there; ROUNDS
   keys (default 200), through each client.
Medians (and p99 for the echo), and the ratio harnex/tmux.

A measurement, not a test: a slow machine gives slow figures.

Usage: bench/attach_latency.py path/to/harnex
"""
import fcntl
import os
import pty
import select
import shutil
import statistics
import struct
import subprocess
import sys
import termios
import time

COLUMNS, ROWS = 200, 50
RUNS = int(os.environ.get("RUNS", "15"))
ROUNDS = int(os.environ.get("ROUNDS", "200"))
MARKER = b"END-OF-SCREEN"
FILL = (
    "i=1; while [ $i -lt %d ]; do printf '\\033[3%dm%%0199d\\033[0m\\n' $i; i=$((i+1)); done; "
    "printf '%%0187d%s' 0; exec sleep 600" % (ROWS, 2, MARKER.decode())
)


def spawn(argv, env=None):
    """argv in a new pseudo-terminal of COLUMNS x ROWS: (pid, master fd)."""
    pid, fd = pty.fork()
    if pid == 0:
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
        os.execvpe(argv[0], argv, env or os.environ)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
    return pid, fd


def read_until(fd, needle, timeout=10.0):
    seen = b""
    deadline = time.monotonic() + timeout
    while needle not in seen:
        left = deadline - time.monotonic()
        if left <= 0:
            raise RuntimeError("timed out waiting for output")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            try:
                seen += os.read(fd, 65536)
            except OSError:
                raise RuntimeError("the client ended")
    return seen


def drain(fd):
    while select.select([fd], [], [], 0.05)[0]:
        try:
            if not os.read(fd, 65536):
                return
        except OSError:
            return


def end(pid, fd):
    try:
        os.kill(pid, 15)
    except ProcessLookupError:
        pass
    try:
        os.waitpid(pid, 0)
    except ChildProcessError:
        pass
    os.close(fd)


def first_screen(argv, env=None):
    start = time.monotonic()
    pid, fd = spawn(argv, env)
    read_until(fd, MARKER)
    elapsed = time.monotonic() - start
    end(pid, fd)
    return elapsed


def echo_rounds(pid, fd):
    times = []
    drain(fd)
    for i in range(ROUNDS):
        # Keys no escape sequence of a redraw ends in, so only the echo matches.
        key = b"#%&~"[i % 4 : i % 4 + 1]
        start = time.monotonic()
        os.write(fd, key)
        read_until(fd, key)
        times.append(time.monotonic() - start)
    return times


def p99(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.99))]


def main():
    harnex = os.path.abspath(sys.argv[1])
    if not shutil.which("tmux"):
        sys.exit("tmux is not installed")
    sid = "lcs_bench_attach_%d" % os.getpid()
    env = dict(os.environ, BRELLIX_VISIBLE_CONTROL="1", BRELLIX_VISIBLE_SESSION_ID=sid, TERM="xterm-256color")
    env.pop("BRELLIX_ACTIVE", None)
    socket = "harnex-bench-attach-%d" % os.getpid()
    tmux = ["tmux", "-L", socket, "-f", "/dev/null"]
    tmux_env = dict(os.environ, TERM="xterm-256color")
    tmux_env.pop("TMUX", None)
    plain = dict(os.environ)
    plain.pop("BRELLIX_ACTIVE", None)
    results = {}
    for name, program in (("screen", ["sh", "-c", FILL]), ("echo", ["cat"])):
        session_pid, session_fd = spawn([harnex, "--", *program], env)
        subprocess.run(tmux + ["new-session", "-d", "-x", str(COLUMNS), "-y", str(ROWS), *program], env=tmux_env, check=True)
        subprocess.run(tmux + ["set", "-g", "status", "off"], env=tmux_env, check=True)
        if name == "screen":
            read_until(session_fd, MARKER)
            time.sleep(0.2)
        else:
            time.sleep(0.3)
        attach_harnex = [harnex, "--attach", sid]
        attach_tmux = tmux + ["attach"]
        try:
            if name == "screen":
                h, t = [], []
                for _ in range(RUNS):
                    h.append(first_screen(attach_harnex, plain))
                    drain(session_fd)
                    t.append(first_screen(attach_tmux, tmux_env))
                results["screen"] = (h, t)
            else:
                pid, fd = spawn(attach_harnex, plain)
                h = echo_rounds(pid, fd)
                end(pid, fd)
                pid, fd = spawn(attach_tmux, tmux_env)
                t = echo_rounds(pid, fd)
                end(pid, fd)
                results["echo"] = (h, t)
        finally:
            subprocess.run(tmux + ["kill-server"], env=tmux_env)
            end(session_pid, session_fd)
            try:
                os.unlink("/tmp/brellix-visible-%s.sock" % sid)
            except FileNotFoundError:
                pass
            sid += "x"
            env["BRELLIX_VISIBLE_SESSION_ID"] = sid

    h, t = results["screen"]
    print("first full screen at %dx%d, median of %d: harnex --attach %.2f ms, tmux attach %.2f ms, ratio %.2f"
          % (COLUMNS, ROWS, RUNS, statistics.median(h) * 1e3, statistics.median(t) * 1e3,
             statistics.median(h) / statistics.median(t)))
    h, t = results["echo"]
    print("keystroke echo, %d keys: harnex --attach median %.3f ms p99 %.3f ms; tmux attach median %.3f ms p99 %.3f ms; ratio %.2f"
          % (ROUNDS, statistics.median(h) * 1e3, p99(h) * 1e3, statistics.median(t) * 1e3, p99(t) * 1e3,
             statistics.median(h) / statistics.median(t)))


if __name__ == "__main__":
    main()
