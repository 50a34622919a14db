#!/usr/bin/env python3
"""Expect round trip of the Python client beside pexpect, on the same child.

One round: send a short line to `cat` and wait until its echo (the
terminal's echo of the typed line, then cat's copy) has come back, median
and p99 over a few hundred rounds, through

  - clients/python/harnex_client.py: Session.send, then Session.expect, which
    waits with harnex's WAIT request (no polling loop in the client),
  - pexpect: send, then expect_exact, with its default delay before each
    send and with none.

Usage: bench/client_expect.py path/to/harnex [rounds]
Installs python3-pexpect with apt-get when it is missing and possible.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "clients", "python"))
import harnex_client  # noqa: E402


def summary(name, samples_ns):
    samples = sorted(s / 1e6 for s in samples_ns)
    p99 = samples[min(len(samples) - 1, int(len(samples) * 0.99))]
    print(f"{name:<38} median {statistics.median(samples):8.3f} ms   p99 {p99:8.3f} ms"
          f"   (n={len(samples)})")


def line(i):
    return "line %d\n" % i


def echoed(i):
    # The terminal echoes the typed line, then cat writes its copy.
    return ("line %d\r\n" % i) * 2


def bench_client(harnex, rounds):
    env = {k: v for k, v in os.environ.items() if not k.startswith("BRELLIX_")}
    samples = []
    with harnex_client.Session(["cat"], harnex=harnex, env=env) as cat:
        for i in range(rounds):
            start = time.perf_counter_ns()
            cat.send(line(i))
            cat.expect(re.escape(echoed(i)), timeout=10)
            samples.append(time.perf_counter_ns() - start)
    return samples


def bench_pexpect(rounds, delay):
    import pexpect
    child = pexpect.spawn("cat", echo=True, encoding="utf-8")
    if delay is not None:
        child.delaybeforesend = delay
    samples = []
    for i in range(rounds):
        start = time.perf_counter_ns()
        child.send(line(i))
        child.expect_exact(echoed(i), timeout=10)
        samples.append(time.perf_counter_ns() - start)
    child.close(force=True)
    return samples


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
    summary("harnex_client send + expect", bench_client(harnex, rounds))
    if ensure_pexpect():
        summary("pexpect, delaybeforesend 0", bench_pexpect(rounds, 0))
        # The default pause (50 ms) dominates; fewer rounds say as much.
        summary("pexpect, default delaybeforesend", bench_pexpect(min(rounds, 100), None))


if __name__ == "__main__":
    main()
