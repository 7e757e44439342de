#!/usr/bin/env python3
"""Asks a content-server directory what it hands out, as a client would, and
prints one endpoint a line, so that a test sees the list itself rather than
its count in the request log.

  csds_query.py IP:PORT content APPID VERSION CELL   query 0 form B: "ID IP:PORT" per content server
  csds_query.py IP:PORT cells                        query 3: "IP:PORT" per public content server

Written from the wire layout alone (big-endian words; an endpoint is the four
address octets, then the port little-endian): version handshake u32 2, answer
u8 1; request u32 length, then its bytes; reply u32 length, u16 count, then
16-byte entries (u32 id, endpoint, endpoint) or 6-byte endpoints. Exit
status 1 with a line on standard error when the server refuses or cuts the
exchange.
"""
import socket
import struct
import sys


def receive(sock, size):
    data = b""
    while len(data) < size:
        piece = sock.recv(size - len(data))
        if not piece:
            raise ConnectionError("connection closed after %d of %d bytes" % (len(data), size))
        data += piece
    return data


def endpoint(raw):
    return "%d.%d.%d.%d:%d" % (raw[0], raw[1], raw[2], raw[3], raw[4] | raw[5] << 8)


def main(argv):
    if len(argv) < 3 or argv[2] not in ("content", "cells") or (argv[2] == "content" and len(argv) != 6):
        sys.stderr.write(__doc__)
        return 2
    host, port = argv[1].rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=5) as sock:
        sock.sendall(struct.pack(">I", 2))
        if receive(sock, 1) != b"\x01":
            raise ConnectionError("version 2 refused")
        if argv[2] == "content":
            app, version, cell = int(argv[3]), int(argv[4]), int(argv[5])
            # query 0, a byte the server ignores, form B, app, version, at
            # most 30 servers, cell, a word the server ignores, any server id.
            request = struct.pack(">BBBIIHIII", 0, 0, 1, app, version, 30, cell, 0xFFFFFFFF, 0xFFFFFFFF)
        else:
            request = struct.pack(">B", 3)
        sock.sendall(struct.pack(">I", len(request)) + request)
        (length,) = struct.unpack(">I", receive(sock, 4))
        if length == 0:
            return 0
        body = receive(sock, length)
    (count,) = struct.unpack(">H", body[:2])
    if argv[2] == "content":
        for i in range(count):
            entry = body[2 + 16 * i:18 + 16 * i]
            print("%d %s" % (struct.unpack(">I", entry[:4])[0], endpoint(entry[4:10])))
    else:
        for i in range(count):
            print(endpoint(body[2 + 6 * i:8 + 6 * i]))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (OSError, ConnectionError) as error:
        sys.stderr.write("csds_query: %s\n" % error)
        sys.exit(1)
