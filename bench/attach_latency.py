#!/usr/bin/env python3
"""The attach client against `tmux attach`, side by side.

1. First full screen: a session at 200x50 whose screen is full (50 rows of
   200 columns, some in colour, the last row ending in a marker). Timed from
   starting the client in a fresh 200x50 pseudo-terminal until that
   terminal has received the marker (both draw top to bottom, so the whole
   screen is drawn then):
     - `harnex --attach <id>` to the interactive launch with its control
       channel;
     - `harnex --attach <id>` to a hidden terminal shared with --share
       (`harnex --persistent-session-json --share <id>`);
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


def start_session(harnex, kind, sid, program, plain):
    """The session to attach to: (ender, pseudo-terminal fd or None)."""
    if kind == "visible":
        env = dict(plain, BRELLIX_VISIBLE_CONTROL="1", BRELLIX_VISIBLE_SESSION_ID=sid, TERM="xterm-256color")
        pid, fd = spawn([harnex, "--", *program], env)
        return (lambda: end(pid, fd)), fd
    # Hidden: its controller (this script) keeps standard input open and asks nothing.
    proc = subprocess.Popen([harnex, "--persistent-session-json", "--share", sid, "--size", "%dx%d" % (COLUMNS, ROWS),
                             "--", *program], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            env=dict(plain, TERM="xterm-256color"))

    def stop():
        proc.stdin.close()
        proc.wait()
    return stop, None


def main():
    harnex = os.path.abspath(sys.argv[1])
    if not shutil.which("tmux"):
        sys.exit("tmux is not installed")
    socket = "harnex-bench-attach-%d" % os.getpid()
    tmux = ["tmux", "-L", socket, "-f", "/dev/null"]
    tmux_env = dict(os.environ, TERM="xterm-256color")
    tmux_env.pop("TMUX", None)
    plain = dict(os.environ)
    plain.pop("BRELLIX_ACTIVE", None)
    results = {}
    serial = 0
    for name, program in (("screen", ["sh", "-c", FILL]), ("echo", ["cat"])):
        subprocess.run(tmux + ["new-session", "-d", "-x", str(COLUMNS), "-y", str(ROWS), *program], env=tmux_env, check=True)
        subprocess.run(tmux + ["set", "-g", "status", "off"], env=tmux_env, check=True)
        attach_tmux = tmux + ["attach"]
        try:
            for kind in ("visible", "hidden"):
                serial += 1
                sid = "lcs_bench_attach_%d_%d" % (os.getpid(), serial)
                stop, session_fd = start_session(harnex, kind, sid, program, plain)
                if session_fd is not None and name == "screen":
                    read_until(session_fd, MARKER)
                while not os.path.exists("/tmp/brellix-visible-%s.sock" % sid):
                    time.sleep(0.01)
                time.sleep(0.3)
                attach_harnex = [harnex, "--attach", sid]
                try:
                    if name == "screen":
                        h = []
                        for _ in range(RUNS):
                            h.append(first_screen(attach_harnex, plain))
                            if session_fd is not None:
                                drain(session_fd)
                        results[("screen", kind)] = h
                    else:
                        pid, fd = spawn(attach_harnex, plain)
                        results[("echo", kind)] = echo_rounds(pid, fd)
                        end(pid, fd)
                finally:
                    stop()
                    try:
                        os.unlink("/tmp/brellix-visible-%s.sock" % sid)
                    except FileNotFoundError:
                        pass
            if name == "screen":
                results[("screen", "tmux")] = [first_screen(attach_tmux, tmux_env) for _ in range(RUNS)]
            else:
                pid, fd = spawn(attach_tmux, tmux_env)
                results[("echo", "tmux")] = echo_rounds(pid, fd)
                end(pid, fd)
        finally:
            subprocess.run(tmux + ["kill-server"], env=tmux_env)

    t = statistics.median(results[("screen", "tmux")])
    print("first full screen at %dx%d, median of %d: tmux attach %.2f ms" % (COLUMNS, ROWS, RUNS, t * 1e3))
    for kind in ("visible", "hidden"):
        h = statistics.median(results[("screen", kind)])
        print("  harnex --attach to the %s session %.2f ms, ratio to tmux %.2f" % (kind, h * 1e3, h / t))
    t = results[("echo", "tmux")]
    print("keystroke echo, %d keys: tmux attach median %.3f ms p99 %.3f ms"
          % (ROUNDS, statistics.median(t) * 1e3, p99(t) * 1e3))
    for kind in ("visible", "hidden"):
        h = results[("echo", kind)]
        print("  harnex --attach to the %s session median %.3f ms p99 %.3f ms, ratio to tmux %.2f"
              % (kind, statistics.median(h) * 1e3, p99(h) * 1e3, statistics.median(h) / statistics.median(t)))


if __name__ == "__main__":
    main()
