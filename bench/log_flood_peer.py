"""A hostile LAN peer for bench_log_flood: it upgrades a raw socket to a
WebSocket, then sends AUTH_REQUEST frames for an unpaired device id as fast
as it can and never reads what the host answers. When the host closes the
connection it connects again, until the time is up.

Usage: log_flood_peer.py PORT SECONDS [ID_BYTES]
Prints one line at the end: "sent <frames> connections <n>".
"""

import base64
import os
import socket
import sys
import time


def msgpack_str(text):
    n = len(text)
    if n < 32:
        head = bytes([0xa0 | n])
    elif n < 256:
        head = bytes([0xd9, n])
    elif n < 65536:
        head = bytes([0xda]) + n.to_bytes(2, "big")
    else:
        head = bytes([0xdb]) + n.to_bytes(4, "big")
    return head + text


def ws_binary(payload):
    # Masked as a client must; a zero mask leaves the payload as it is.
    n = len(payload)
    if n < 126:
        head = bytes([0x82, 0x80 | n])
    elif n < 65536:
        head = bytes([0x82, 0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x82, 0x80 | 127]) + n.to_bytes(8, "big")
    return head + b"\0\0\0\0" + payload


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
    answer = b""
    while b"\r\n\r\n" not in answer:  # the upgrade answer only: frames after it are never read
        byte = s.recv(1)
        if not byte:
            raise ConnectionError("closed during the upgrade")
        answer += byte
    return s


def main():
    port, seconds = int(sys.argv[1]), float(sys.argv[2])
    id_bytes = int(sys.argv[3]) if len(sys.argv) > 3 else 12
    body = bytes([0x91]) + msgpack_str(b"f" * id_bytes)
    frame = bytes([0x01, 0x00, 0x00, 0x00]) + len(body).to_bytes(4, "big") + body
    per_chunk = max(1, 65536 // len(frame))
    chunk = ws_binary(frame) * per_chunk
    end = time.monotonic() + seconds
    sent = 0
    connections = 0
    while time.monotonic() < end:
        try:
            s = connect(port)
        except OSError:
            time.sleep(0.05)
            continue
        connections += 1
        try:
            while time.monotonic() < end:
                s.sendall(chunk)
                sent += per_chunk
        except OSError:
            pass
        finally:
            s.close()
    print("sent %d connections %d" % (sent, connections), flush=True)


if __name__ == "__main__":
    main()
