#!/usr/bin/env python3
"""Opens COUNT keep-alive connections to 127.0.0.1:PORT, has each fetch PATH
once, and keeps them all open and idle until stdin closes. Prints "ready"
once every connection has its answer."""
import socket
import sys

port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
sockets = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit(f"connection {len(sockets)} closed before its answer")
        head += chunk
    length = 0
    for line in head.split(b"\r\n\r\n")[0].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    body = head.split(b"\r\n\r\n", 1)[1]
    while len(body) < length:
        body += s.recv(65536)
    sockets.append(s)
print("ready", flush=True)
sys.stdin.read()
