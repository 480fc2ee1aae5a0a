#!/usr/bin/env python3
"""A small RFB (VNC) client for bench_host_stream: it connects without a
password, asks for ZRLE only, keeps one incremental update request
outstanding and counts the framebuffer updates that carry a ZRLE rectangle
for a number of seconds.

    rfb_zrle_count.py <port> <seconds>

Prints "updates <count> <bytes> <seconds>" and exits 0, or a reason on
standard error and exits 1.
"""
import socket
import struct
import sys
import time

ZRLE = 16


def recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise ConnectionError("the server closed the connection")
        buf += chunk
    return bytes(buf)


def connect(port, within=15.0):
    deadline = time.monotonic() + within
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def handshake(sock):
    version = recv_exact(sock, 12)
    if not version.startswith(b"RFB "):
        raise ValueError("not an RFB server: %r" % version)
    sock.sendall(b"RFB 003.008\n")
    count = recv_exact(sock, 1)[0]
    if count == 0:
        length = struct.unpack(">I", recv_exact(sock, 4))[0]
        raise ValueError("refused: " + recv_exact(sock, length).decode(errors="replace"))
    types = recv_exact(sock, count)
    if 1 not in types:
        raise ValueError("the server wants a password (security types %s)" % list(types))
    sock.sendall(bytes([1]))
    if struct.unpack(">I", recv_exact(sock, 4))[0] != 0:
        raise ValueError("security handshake failed")
    sock.sendall(bytes([1]))  # shared
    width, height = struct.unpack(">HH", recv_exact(sock, 4))
    pixel_format = recv_exact(sock, 16)
    name_length = struct.unpack(">I", recv_exact(sock, 4))[0]
    recv_exact(sock, name_length)
    return width, height, pixel_format


def request(sock, incremental, width, height):
    sock.sendall(struct.pack(">BBHHHH", 3, 1 if incremental else 0, 0, 0, width, height))


def main():
    port = int(sys.argv[1])
    seconds = float(sys.argv[2])
    sock = connect(port)
    width, height, pixel_format = handshake(sock)
    bits_per_pixel = pixel_format[0]
    # SetEncodings: ZRLE only.
    sock.sendall(struct.pack(">BBHi", 2, 0, 1, ZRLE))
    request(sock, False, width, height)
    start = time.monotonic()
    updates = 0
    total = 0
    while time.monotonic() - start < seconds:
        kind = recv_exact(sock, 1)[0]
        if kind == 0:  # FramebufferUpdate
            _, rects = struct.unpack(">BH", recv_exact(sock, 3))
            zrle = False
            for _ in range(rects):
                _, _, w, h, encoding = struct.unpack(">HHHHi", recv_exact(sock, 12))
                if encoding == ZRLE:
                    length = struct.unpack(">I", recv_exact(sock, 4))[0]
                    recv_exact(sock, length)
                    total += length
                    zrle = True
                elif encoding == 0:  # raw, should a server send it anyway
                    recv_exact(sock, w * h * bits_per_pixel // 8)
                else:
                    raise ValueError("unexpected encoding %d" % encoding)
            if zrle:
                updates += 1
            request(sock, True, width, height)
        elif kind == 1:  # SetColourMapEntries
            _, _, count = struct.unpack(">BHH", recv_exact(sock, 5))
            recv_exact(sock, count * 6)
        elif kind == 2:  # Bell
            pass
        elif kind == 3:  # ServerCutText
            recv_exact(sock, 3)
            length = struct.unpack(">I", recv_exact(sock, 4))[0]
            recv_exact(sock, length)
        else:
            raise ValueError("unexpected server message %d" % kind)
    elapsed = time.monotonic() - start
    print("updates %d %d %.3f" % (updates, total, elapsed), flush=True)
    sock.close()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as e:  # the benchmark prints the reason
        print("rfb client: %s" % e, file=sys.stderr)
        sys.exit(1)
