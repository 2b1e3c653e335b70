#!/usr/bin/env python3
"""Resident memory of a running server through bursts of large requests.

Phases, each reported with the server's VmRSS (from /proc/PID/status):
  idle        after one GET
  heads       32 connections at once, each sending a request head of about
              1 MiB made of tiny fields; the peak is sampled every millisecond
              while they are served; then RSS right after and 10 s later
  forms       16 connections at once, each posting a 4 MiB URL-encoded article
              to /finished-edit/; peak, then RSS right after and 10 s later
  declared    50 connections that declare a 10 MiB body and send 16 bytes of
              it, held open: the RSS they add

  bench/memory_burst.py --port 8080 --pid PID [--settle 10]
"""
import argparse
import socket
import threading
import time

from probe import read_reply, rss_kib

HEAD_BYTES = 1_000_000


def tiny_field_head():
    lines = [b"GET / HTTP/1.1\r\nHost: bench\r\n"]
    size = len(lines[0])
    i = 0
    while size < HEAD_BYTES - 16:
        line = b"%x:\r\n" % i
        lines.append(line)
        size += len(line)
        i += 1
    lines.append(b"\r\n")
    return b"".join(lines)


def form_post(article_bytes):
    body = b"editor-textarea=" + b"Some+words+of+an+article.%0A" * (article_bytes // 28)
    return (b"POST /finished-edit/ HTTP/1.1\r\nHost: bench\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body)) + body


def burst(port, pid, request, count):
    """Sends `request` on `count` connections at once; returns the peak RSS."""
    peak = [rss_kib(pid)]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kib(pid))
            time.sleep(0.001)

    def client():
        with socket.create_connection(("127.0.0.1", port)) as sock:
            sock.sendall(request)
            read_reply(sock, tolerate_close=True)

    sampler = threading.Thread(target=sample)
    sampler.start()
    clients = [threading.Thread(target=client) for _ in range(count)]
    for c in clients:
        c.start()
    for c in clients:
        c.join()
    done.set()
    sampler.join()
    return peak[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--settle", type=float, default=10.0)
    args = parser.parse_args()
    port, pid = args.port, args.pid

    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n")
        read_reply(sock, tolerate_close=True)
    time.sleep(0.2)
    print(f"idle: {rss_kib(pid) / 1024:.1f} MiB")

    for name, request, count in (("heads", tiny_field_head(), 32),
                                 ("forms", form_post(4 << 20), 16)):
        peak = burst(port, pid, request, count)
        right_after = rss_kib(pid)
        time.sleep(args.settle)
        print(f"{name}: peak {peak / 1024:.1f} MiB, right after {right_after / 1024:.1f} MiB, "
              f"after {args.settle:g} s {rss_kib(pid) / 1024:.1f} MiB")

    before = rss_kib(pid)
    held = []
    for _ in range(50):
        sock = socket.create_connection(("127.0.0.1", port))
        sock.sendall(b"POST /finished-edit/ HTTP/1.1\r\nHost: bench\r\n"
                     b"Content-Type: application/x-www-form-urlencoded\r\n"
                     b"Content-Length: 10485760\r\n\r\neditor-textarea=")
        held.append(sock)
    time.sleep(1.0)
    print(f"declared: 50 connections add {(rss_kib(pid) - before) / 1024:.2f} MiB")
    for sock in held:
        sock.close()


if __name__ == "__main__":
    main()
