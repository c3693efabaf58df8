#!/usr/bin/python3
"""The cloud of the crash recording: one guest connection on standard input
and output (qemu's guestfwd starts this once per connection), answering the
ingest API's two requests and keeping what it accepted:

  PUT /v3/ingest/raw/NAME      -> DIR/raw/NAME (the capture, whole)
  POST /v3/ingest/batches      -> DIR/batches/NNNNNN.json (in arrival order)

Each is answered 200 only once its whole body arrived, so the service deletes
nothing the recording does not hold. Anything else is 404.

  fake_cloud.py DIR
"""
import os
import sys
import urllib.parse


def read_line(stream):
    line = stream.readline(65537)
    if not line:
        return None
    return line.decode("latin-1").rstrip("\r\n")


def read_body(stream, headers):
    if headers.get("transfer-encoding", "").lower() == "chunked":
        parts = []
        while True:
            size_line = read_line(stream)
            if size_line is None:
                return None
            size = int(size_line.split(";")[0], 16)
            if size == 0:
                while True:  # trailers, up to the empty line
                    t = read_line(stream)
                    if t is None or t == "":
                        break
                return b"".join(parts)
            data = stream.read(size)
            if len(data) != size:
                return None
            parts.append(data)
            stream.readline()  # the CRLF after each chunk
    length = int(headers.get("content-length", "0"))
    data = stream.read(length)
    return data if len(data) == length else None


def store(path, data):
    # Written whole under a temporary name, then renamed: a reader of DIR never
    # sees half a file.
    tmp = path + ".part"
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)


def next_batch_name(batches):
    # Several connections may store at once: the name is claimed with O_EXCL.
    n = len(os.listdir(batches))
    while True:
        name = os.path.join(batches, f"{n:06d}.json")
        try:
            os.close(os.open(name + ".claim", os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            return name
        except FileExistsError:
            n += 1


def reply(out, status, reason):
    out.write(f"HTTP/1.1 {status} {reason}\r\nContent-Length: 0\r\n\r\n".encode())
    out.flush()


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: fake_cloud.py DIR\n")
        return 2
    root = sys.argv[1]
    raw = os.path.join(root, "raw")
    batches = os.path.join(root, "batches")
    os.makedirs(raw, exist_ok=True)
    os.makedirs(batches, exist_ok=True)
    inp = sys.stdin.buffer
    out = sys.stdout.buffer
    while True:
        request = read_line(inp)
        if request is None:
            return 0
        if request == "":
            continue
        parts = request.split(" ")
        if len(parts) != 3:
            return 0
        method, target, _ = parts
        headers = {}
        while True:
            h = read_line(inp)
            if h is None:
                return 0
            if h == "":
                break
            name, _, value = h.partition(":")
            headers[name.strip().lower()] = value.strip()
        if headers.get("expect", "").lower() == "100-continue":
            out.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            out.flush()
        body = read_body(inp, headers)
        if body is None:
            return 0  # the connection broke mid-body: nothing is accepted
        path = urllib.parse.urlsplit(target).path
        if method == "PUT" and path.startswith("/v3/ingest/raw/"):
            name = urllib.parse.unquote(path[len("/v3/ingest/raw/"):])
            if "/" in name or name.startswith(".") or not name.endswith(".f1cap"):
                reply(out, 400, "Bad Request")
                continue
            store(os.path.join(raw, name), body)
            reply(out, 200, "OK")
        elif method == "POST" and path == "/v3/ingest/batches":
            name = next_batch_name(batches)
            store(name, body)
            os.unlink(name + ".claim")
            reply(out, 200, "OK")
        else:
            reply(out, 404, "Not Found")


if __name__ == "__main__":
    sys.exit(main())
