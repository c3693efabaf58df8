#!/usr/bin/python3
"""Sends one command to qemu's QMP socket and prints its "return" as JSON.

    qmp.py SOCKET COMMAND [ARGUMENTS-AS-JSON]

Exit status 1, with qemu's error on standard error, when the command fails or
the socket does not answer within 20 seconds.
"""
import json
import socket
import sys


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    path, command = sys.argv[1], sys.argv[2]
    arguments = json.loads(sys.argv[3]) if len(sys.argv) == 4 else {}
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(20)
    sock.connect(path)
    reader = sock.makefile("r", encoding="utf-8")

    def reply():
        # Events may come between a command and its answer: skip them.
        while True:
            line = reader.readline()
            if not line:
                raise ConnectionError("QMP socket closed")
            msg = json.loads(line)
            if "return" in msg or "error" in msg:
                return msg

    reader.readline()  # the greeting
    sock.sendall(json.dumps({"execute": "qmp_capabilities"}).encode() + b"\n")
    reply()
    sock.sendall(json.dumps({"execute": command, "arguments": arguments}).encode() + b"\n")
    msg = reply()
    if "error" in msg:
        print(f"qmp {command}: {msg['error'].get('desc', msg['error'])}", file=sys.stderr)
        sys.exit(1)
    print(json.dumps(msg["return"]))


if __name__ == "__main__":
    try:
        main()
    except (OSError, ValueError) as e:
        print(f"qmp: {e}", file=sys.stderr)
        sys.exit(1)
