"""What the benchmark scripts share: reading one reply off a socket, and a
process's figures from /proc."""


def read_reply(sock, tolerate_close=False):
    """Reads one reply (head, and a body by length or chunks) and returns its
    status code. A connection that ends early raises RuntimeError, or with
    `tolerate_close` ends the reply where the bytes end (status 0 when not
    even the head came)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            if tolerate_close:
                return 0
            raise RuntimeError("connection closed")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    fields = {k.strip().lower(): v.strip() for k, _, v in (l.partition(b":") for l in lines[1:])}

    def more():
        chunk = sock.recv(65536)
        if not chunk and not tolerate_close:
            raise RuntimeError("connection closed")
        return chunk

    if b"content-length" in fields:
        length = int(fields[b"content-length"])
        while len(body) < length:
            chunk = more()
            if not chunk:
                break
            body += chunk
    elif fields.get(b"transfer-encoding") == b"chunked":
        while not body.endswith(b"0\r\n\r\n"):
            chunk = more()
            if not chunk:
                break
            body += chunk
    return status


def proc_status(pid):
    """The fields of /proc/PID/status, by name ("Threads", "VmRSS", ...)."""
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            values[key] = value.strip()
    return values


def rss_kib(pid):
    """The process's resident set in KiB, or -1 when it has none to show."""
    value = proc_status(pid).get("VmRSS", "")
    return int(value.split()[0]) if value else -1
