#!/usr/bin/env python3
"""Holds many idle keep-alive connections open against a running server.

Each connection is served one request first (so it is a keep-alive
connection between requests), then left idle. With all of them open the
script reads the server's VmRSS and thread count from /proc and times a new
request on a new connection and on one of the idle ones.

  bench/idle_connections.py --port 8080 --pid PID [--connections 10000]
"""
import argparse
import resource
import socket
import time

from probe import proc_status, read_reply

REQUEST = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"


def timed_request(sock):
    start = time.perf_counter()
    sock.sendall(REQUEST)
    status = read_reply(sock)
    return status, (time.perf_counter() - start) * 1000


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--connections", type=int, default=10000)
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, args.connections + 1000), hard))

    before = proc_status(args.pid)
    sockets = []
    start = time.perf_counter()
    for _ in range(args.connections):
        sock = socket.create_connection(("127.0.0.1", args.port))
        sock.sendall(REQUEST)
        if read_reply(sock) != 200:
            raise RuntimeError("reply was not 200")
        sockets.append(sock)
    opened = time.perf_counter() - start
    time.sleep(1)
    after = proc_status(args.pid)

    fresh = socket.create_connection(("127.0.0.1", args.port))
    connect_start = time.perf_counter()
    status_new, new_ms = timed_request(fresh)
    new_ms_total = (time.perf_counter() - connect_start) * 1000
    status_idle, idle_ms = timed_request(sockets[len(sockets) // 2])

    print(f"connections held idle: {len(sockets)} (opened and served in {opened:.1f} s)")
    print(f"server VmRSS before: {before['VmRSS']}, with the idle connections: {after['VmRSS']}")
    print(f"server threads before: {before['Threads']}, with the idle connections: {after['Threads']}")
    print(f"new connection, GET /: status {status_new} in {new_ms:.2f} ms")
    print(f"idle connection, GET /: status {status_idle} in {idle_ms:.2f} ms")
    for sock in sockets:
        sock.close()
    fresh.close()


if __name__ == "__main__":
    main()
