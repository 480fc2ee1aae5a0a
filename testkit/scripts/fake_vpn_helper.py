"""A stand-in for the privileged VPN helper: listens on a unix socket,
records every framed request it receives and answers as told.

usage: fake_vpn_helper.py SOCKET LOG MODE
MODE: reply:<json> (framed), empty (length 0), oversize (length 16385 and
that many bytes), close (closes without answering), silent (reads and never
answers), full (accepts nothing; its listen queue is full, so a connect
waits). LOG gets one line per request: "request <hex of the frame>".
Prints "ready" once listening; ends when its standard input closes.
"""
import os
import socket
import sys
import threading


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve(conn, log_path, mode):
    with conn:
        while True:
            header = read_exact(conn, 4)
            if header is None:
                return
            body = read_exact(conn, int.from_bytes(header, "big"))
            if body is None:
                return
            with open(log_path, "a") as log:
                log.write("request " + (header + body).hex() + "\n")
            if mode.startswith("reply:"):
                answer = mode[len("reply:"):].encode()
                conn.sendall(len(answer).to_bytes(4, "big") + answer)
            elif mode == "empty":
                conn.sendall((0).to_bytes(4, "big"))
            elif mode == "oversize":
                conn.sendall((16385).to_bytes(4, "big") + b" " * 16385)
            elif mode == "close":
                return
            elif mode == "silent":
                continue


def main():
    path, log_path, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    open(log_path, "a").close()
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    os.chmod(path, 0o777)
    if mode == "full":
        # A queue of none, taken by a connection of its own that is never
        # accepted.
        listener.listen(0)
        filler = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        filler.connect(path)
        print("ready", flush=True)
        sys.stdin.read()
        listener.close()
        return
    listener.listen(4)

    def accept_loop():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn, log_path, mode), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    print("ready", flush=True)
    sys.stdin.read()
    listener.close()


main()
