#!/usr/bin/env python3
"""Fresh requests while many handlers are blocked, and what the blocked cost.

Starts the service (a build's tests/support/editor_for_tests, which listens
on EDITOR_TEST_ADDRESS) in a copy of website/, with its standard output a
pipe that this script never reads, then holds --blocked requests whose
handlers wait:

  body    finished-edit posts that declare 100 body bytes and send 18
  stdout  finished-edit posts of a whole article each, after one article
          large enough to fill the standard-output pipe (sent a second
          before them): its handler waits in its write, theirs for the
          standard-output lock

With them held it measures: the server's CPU time over --idle seconds in
which nothing moves; then --samples fresh GET / requests, one after another,
each on a new connection (median and 99th percentile from connect to the
last byte); and the server's threads and VmRSS before and with the blocked
requests.

  bench/blocked_handlers.py --build build --mode body [--blocked 1000] [--port 18081]
"""
import argparse
import os
import signal
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from probe import proc_status, read_reply

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GET = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"


def post(body, declared=None):
    length = len(body) if declared is None else declared
    head = (
        "POST /finished-edit/ HTTP/1.1\r\nHost: bench\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n"
        f"Content-Length: {length}\r\n\r\n"
    )
    return head.encode() + body


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def kib(value):
    return int(value.split()[0])


def wait_for_port(port):
    for _ in range(400):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return
        except OSError:
            time.sleep(0.025)
    raise RuntimeError(f"nothing listens on port {port}")


def settle(pid, seconds=0.5, limit=60):
    """Waits until the server's thread count has not changed for `seconds`."""
    last, since, start = None, time.time(), time.time()
    while time.time() - start < limit:
        threads = proc_status(pid)["Threads"]
        if threads != last:
            last, since = threads, time.time()
        elif time.time() - since >= seconds:
            return
        time.sleep(0.05)


def fresh_get(port, timeout=30):
    """Milliseconds from connect to the whole reply; `timeout` s when none came."""
    start = time.perf_counter()
    sock = socket.create_connection(("127.0.0.1", port))
    sock.settimeout(timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        sock.sendall(GET)
        status = read_reply(sock)
    except socket.timeout:
        return timeout * 1000.0
    finally:
        sock.close()
    if status != 200:
        raise RuntimeError(f"GET / answered {status}")
    return (time.perf_counter() - start) * 1000


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--mode", choices=["body", "stdout"], required=True)
    parser.add_argument("--blocked", type=int, default=1000)
    parser.add_argument("--samples", type=int, default=300)
    parser.add_argument("--idle", type=float, default=5.0)
    parser.add_argument("--port", type=int, default=18081)
    args = parser.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))  # the server is killed on the way out
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, args.blocked + 1000), hard))

    work = tempfile.mkdtemp()
    shutil.copytree(os.path.join(ROOT, "website"), os.path.join(work, "website"))
    program = os.path.join(os.path.abspath(args.build), "tests/support/editor_for_tests")
    env = dict(os.environ, EDITOR_TEST_ADDRESS=f"127.0.0.1:{args.port}")
    # Standard output: a pipe nobody reads.
    server = subprocess.Popen([program], cwd=work, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    try:
        wait_for_port(args.port)
        for _ in range(20):  # warm up
            fresh_get(args.port)
        settle(server.pid)
        before = proc_status(server.pid)

        held = []
        if args.mode == "body":
            request = post(b"editor-textarea=ab", declared=100)
        else:
            # One article whose HTML fills the pipe; its handler waits in the write.
            big = socket.create_connection(("127.0.0.1", args.port))
            big.sendall(post(b"editor-textarea=" + b"word+" * 40000))
            held.append(big)
            time.sleep(1)  # it is converted and waits in its write before the others come
            request = post(b"editor-textarea=%23+Hello")
        start = time.perf_counter()
        for _ in range(args.blocked):
            sock = socket.create_connection(("127.0.0.1", args.port))
            sock.sendall(request)
            held.append(sock)
        opened = time.perf_counter() - start
        settle(server.pid)
        with_blocked = proc_status(server.pid)

        cpu_start = cpu_seconds(server.pid)
        time.sleep(args.idle)
        idle_cpu = (cpu_seconds(server.pid) - cpu_start) / args.idle

        latencies = [fresh_get(args.port) for _ in range(args.samples)]
        unanswered = sum(1 for l in latencies if l >= 30000)
        threads = int(with_blocked["Threads"]) - int(before["Threads"])
        rss = kib(with_blocked["VmRSS"]) - kib(before["VmRSS"])
        print(f"mode {args.mode}: {args.blocked} blocked requests held (sent in {opened:.2f} s)")
        print(f"  CPU while they wait: {idle_cpu * 100:.2f}% of a core over {args.idle:.0f} s")
        print(f"  fresh GET / ({args.samples}, new connection each): median "
              f"{statistics.median(latencies):.2f} ms, p99 {percentile(latencies, 0.99):.2f} ms, "
              f"max {max(latencies):.2f} ms, {unanswered} unanswered in 30 s")
        print(f"  threads {before['Threads']} -> {with_blocked['Threads']} "
              f"({threads / args.blocked:.2f} per blocked request)")
        print(f"  VmRSS {kib(before['VmRSS'])} -> {kib(with_blocked['VmRSS'])} KiB "
              f"({rss / args.blocked:.1f} KiB per blocked request)")
        for sock in held:
            sock.close()
    finally:
        server.kill()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
