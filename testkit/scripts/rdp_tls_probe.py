#!/usr/bin/python3
"""A TLS-only RDP server's first steps, for the engine's tests: it answers
the client's X.224 connection request by choosing TLS, does the TLS handshake
with the given certificate, and then only counts what the client sends.

  rdp_tls_probe.py <cert.pem> <key.pem>

Prints its port, then one JSON line per connection once the client has gone,
sent its first bytes after the handshake, or been silent for 15 s:
  {"requested": <the client's requested protocols>, "sni": <the TLS server
   name, or null>, "handshake": true|false, "app_bytes": <application data
   the client sent after the handshake: 0, or its first piece>}
An RDP client that refused the certificate sends nothing after the
handshake; one that went on sends its MCS connect request at once.
"""
import json
import socket
import ssl
import struct
import sys
import threading

CERT, KEY = sys.argv[1], sys.argv[2]
PROTOCOL_SSL = 1


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            raise EOFError
        data += piece
    return data


def serve(conn):
    report = {"requested": None, "sni": None, "handshake": False, "app_bytes": 0}
    try:
        conn.settimeout(15)
        header = read_exactly(conn, 4)
        length = struct.unpack(">H", header[2:4])[0]
        request = read_exactly(conn, length - 4)
        # X.224 connection request: LI, CR code, dst, src, class; then an
        # optional cookie line and the RDP negotiation request (type 1).
        at = request.find(b"\x01\x00\x08\x00")
        if at >= 0:
            report["requested"] = struct.unpack("<I", request[at + 4:at + 8])[0]
        confirm = b"\x0e\xd0\x00\x00\x12\x34\x00" + b"\x02\x00\x08\x00" + struct.pack("<I", PROTOCOL_SSL)
        conn.sendall(b"\x03\x00" + struct.pack(">H", 4 + len(confirm)) + confirm)

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(CERT, KEY)

        def named(_sock, name, _context):
            report["sni"] = name

        context.sni_callback = named
        tls = context.wrap_socket(conn, server_side=True)
        report["handshake"] = True
        while True:
            try:
                data = tls.recv(65536)
            except (ssl.SSLError, OSError, socket.timeout):
                break
            if not data:
                break
            # The client went on: that is all the test needs to know.
            report["app_bytes"] += len(data)
            break
    except (EOFError, OSError, ssl.SSLError, socket.timeout):
        pass
    finally:
        conn.close()
    sys.stdout.write(json.dumps(report) + "\n")
    sys.stdout.flush()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    sys.stdout.write("%d\n" % listener.getsockname()[1])
    sys.stdout.flush()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
