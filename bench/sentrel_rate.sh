#!/usr/bin/env bash
# Request rate of sentrel's --stdio-loop and --unix-socket-loop beside a
# minimal line echo loop (bench/line_echo_reference.cpp: read a line, write a
# flushed line), over a stream of REGISTER and READINESS lines for a few
# dozen sessions with a SNAPSHOT every 1000 lines, with standard output to
# the null device and to a pipe drained by cat. Also the peak resident
# memory (VmHWM) at two stream lengths, giving the growth per million requests.
#
# Usage: bench/sentrel_rate.sh [sentrel binary] [line_echo_reference binary]
# Defaults: build/bench/sentrel/sentrel, build/bench/bench/line_echo_reference
# (the `bench` preset); a missing reference is compiled with c++ -O2.
# Needs python3 (standard library only) as the socket client and timer.
# Environment: REQUESTS (default 1000000), SOCKET_REQUESTS (default 20000),
# SESSIONS (default 40).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
sentrel="${1:-$root/build/bench/sentrel/sentrel}"
echo_ref="${2:-$root/build/bench/bench/line_echo_reference}"
requests="${REQUESTS:-1000000}"
socket_requests="${SOCKET_REQUESTS:-20000}"
sessions="${SESSIONS:-40}"

work="$(mktemp -d /tmp/sentrel-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT

if [[ ! -x "$sentrel" ]]; then
  echo "sentrel binary not found: $sentrel (configure and build the bench preset)" >&2
  exit 1
fi
if [[ ! -x "$echo_ref" ]]; then
  echo_ref="$work/line_echo_reference"
  c++ -O2 -std=c++20 -o "$echo_ref" "$root/bench/line_echo_reference.cpp"
fi

python3 - "$sentrel" "$echo_ref" "$requests" "$socket_requests" "$sessions" "$work" <<'PY'
import os, resource, socket, subprocess, sys, time

sentrel, echo_ref, requests, socket_requests, sessions, work = sys.argv[1:]
requests, socket_requests, sessions = int(requests), int(socket_requests), int(sessions)

def stream(n):
    lines = []
    for i in range(n):
        sid = i % sessions + 1
        if i % 1000 == 999:
            lines.append("SNAPSHOT")
        elif (i // sessions) % 2 == 0:
            lines.append(f"REGISTER {sid}")
        else:
            lines.append(f"READINESS {sid}")
    return ("\n".join(lines) + "\n").encode()

def run_stdin(argv, data_path):
    start = time.perf_counter()
    with open(data_path, "rb") as src, open(os.devnull, "wb") as sink:
        status = subprocess.call(argv, stdin=src, stdout=sink)
    elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{argv[0]} failed with status {status}")
    return elapsed

def run_stdin_to_pipe(argv, data_path):
    # As a driving process sees it: standard output is a pipe that another
    # process (cat into the null device) drains.
    start = time.perf_counter()
    with open(data_path, "rb") as src, open(os.devnull, "wb") as sink:
        p = subprocess.Popen(argv, stdin=src, stdout=subprocess.PIPE)
        reader = subprocess.Popen(["cat"], stdin=p.stdout, stdout=sink)
        p.stdout.close()
        status = p.wait()
        reader.wait()
    elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{argv[0]} failed with status {status}")
    return elapsed

def peak_rss(argv, data_path, answers):
    # Feeds the stream through a pipe held open until every answer arrived,
    # then reads the program's own VmHWM (peak resident set) from /proc.
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    def feed():
        with open(data_path, "rb") as src:
            while chunk := src.read(1 << 16):
                p.stdin.write(chunk)
            p.stdin.flush()
    import threading
    t = threading.Thread(target=feed)
    t.start()
    seen = 0
    while seen < answers:
        chunk = p.stdout.read1(1 << 20)
        if not chunk:
            break
        seen += chunk.count(b"\n")
    t.join()
    with open(f"/proc/{p.pid}/status") as f:
        hwm = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
    p.stdin.close()
    p.stdout.read()
    p.wait()
    return hwm  # KiB

def stdin_case(n):
    path = os.path.join(work, f"stream-{n}.txt")
    with open(path, "wb") as f:
        f.write(stream(n))
    echo_t = run_stdin([echo_ref], path)
    loop_t = run_stdin([sentrel, "--run-user-service", "--stdio-loop"], path)
    echo_rss = peak_rss([echo_ref], path, n)
    loop_rss = peak_rss([sentrel, "--run-user-service", "--stdio-loop"], path, n)
    return echo_t, echo_rss, loop_t, loop_rss, path

half = max(requests // 2, 1)
e1, er1, l1, lr1, _ = stdin_case(half)
e2, er2, l2, lr2, full_path = stdin_case(requests)
print(f"stdio ({requests} requests, {sessions} sessions, SNAPSHOT every 1000, output to /dev/null)")
print(f"  line echo reference : {requests / e2:12.0f} lines/s    peak RSS {er2} KiB")
print(f"  sentrel --stdio-loop: {requests / l2:12.0f} requests/s peak RSS {lr2} KiB")
print(f"  ratio to reference  : {e2 / l2:.2f}x")
pe = run_stdin_to_pipe([echo_ref], full_path)
pl = run_stdin_to_pipe([sentrel, "--run-user-service", "--stdio-loop"], full_path)
print(f"stdio, output to a pipe drained by cat")
print(f"  line echo reference : {requests / pe:12.0f} lines/s")
print(f"  sentrel --stdio-loop: {requests / pl:12.0f} requests/s")
print(f"  ratio to reference  : {pe / pl:.2f}x")
growth = (lr2 - lr1) / ((requests - half) / 1e6)
print(f"  memory growth       : {growth:.0f} KiB per million requests "
      f"(peak RSS {lr1} KiB at {half}, {lr2} KiB at {requests})")

# Socket loop: one line per connection, so the client opens a connection per
# request; python's per-connection cost bounds what this can show.
path = os.path.join(work, "agent.sock")
p = subprocess.Popen([sentrel, "--run-user-service", "--unix-socket-loop", path])
deadline = time.time() + 10
while not os.path.exists(path):
    if time.time() > deadline:
        sys.exit("socket did not appear")
    time.sleep(0.01)
lines = stream(socket_requests).splitlines()

def ask(line):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(line + b"\n")
    s.shutdown(socket.SHUT_WR)
    while s.recv(65536):
        pass
    s.close()

start = time.perf_counter()
for line in lines:
    ask(line)
elapsed = time.perf_counter() - start
with open(f"/proc/{p.pid}/status") as f:
    socket_hwm = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
ask(b"shutdown")
status = p.wait()

# The same client against a socket echo of one line per connection, as the
# transport's limit for this client.
echo_path = os.path.join(work, "echo.sock")
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(echo_path)
srv.listen(16)
import threading
def serve():
    for _ in range(len(lines)):
        c, _ = srv.accept()
        data = b""
        while not data.endswith(b"\n"):
            chunk = c.recv(1)
            if not chunk:
                break
            data += chunk
        c.sendall(data)
        c.close()
t = threading.Thread(target=serve)
t.start()
path = echo_path
start = time.perf_counter()
for line in lines:
    ask(line)
echo_elapsed = time.perf_counter() - start
t.join()
print(f"unix socket ({socket_requests} connections, one line each, python client)")
print(f"  python socket echo  : {socket_requests / echo_elapsed:12.0f} lines/s (client-bound reference)")
print(f"  sentrel socket loop : {socket_requests / elapsed:12.0f} requests/s "
      f"peak RSS {socket_hwm} KiB, exit {status}")
print(f"  ratio to reference  : {echo_elapsed / elapsed:.2f}x")
PY
