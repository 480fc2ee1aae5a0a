"""A test update server: HTTPS on 127.0.0.1 (a port of its own) with the
test's certificate, answering each path as routes.json in its folder says
(re-read at every request, so the test can change it at any time) and
appending one JSON line per request to requests.log.

A route: {"status": 200, "file": "<path>" | "body": "<text>", "etag": "...",
"content_type": "...", "delay_ms": 0, "cut_after": N (close after N body
bytes), "fail_times": K, "fail_status": 500 (the first K requests answer
that), "chunked": false, "silent": false (never answer), "generated_bytes": N
(a body of N bytes made of "body" repeated, streamed as it is sent, so N
may be far larger than memory; the log records how much went out before
the client stopped)}. A file route with
an ETag answers "Range: bytes=N-" with 206 (with If-Range, only when it
names the ETag) and 416 past the end. Unknown paths answer 404.

Usage: update_server.py <folder> <cert.pem> <key.pem>; prints the port.
"""
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time

FOLDER, CERT, KEY = sys.argv[1], sys.argv[2], sys.argv[3]
LOCK = threading.Lock()
COUNTS = {}


def routes():
    try:
        with open(os.path.join(FOLDER, "routes.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def log_request_line(self, status, sent):
        entry = {
            "path": self.path,
            "range": self.headers.get("Range"),
            "if_range": self.headers.get("If-Range"),
            "accept": self.headers.get("Accept"),
            "at": time.time(),
            "status": status,
            "sent": sent,
        }
        with LOCK:
            with open(os.path.join(FOLDER, "requests.log"), "a") as f:
                f.write(json.dumps(entry) + "\n")

    def send_plain(self, status, body=b"", extra=None):
        self.send_response(status)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204:
            self.wfile.write(body)
        self.log_request_line(status, len(body))

    def send_generated(self, status, route):
        total = route["generated_bytes"]
        piece = route.get("body", "x").encode() or b"x"
        step = piece * max(1, (1 << 16) // len(piece))
        chunked = route.get("chunked", False)
        self.send_response(status)
        self.send_header("Content-Type", route.get("content_type", "application/octet-stream"))
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(total))
        self.end_headers()
        sent = 0
        try:
            while sent < total:
                data = step[:total - sent]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data) if chunked else data)
                sent += len(data)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True
        self.log_request_line(status, sent)

    def do_GET(self):
        route = routes().get(self.path.split("?")[0])
        if route is None:
            self.send_plain(404, b"not found")
            return
        with LOCK:
            seen = COUNTS.get(self.path, 0)
            COUNTS[self.path] = seen + 1
        if route.get("silent"):
            self.log_request_line(0, 0)
            time.sleep(3600)
            return
        if route.get("delay_ms"):
            time.sleep(route["delay_ms"] / 1000.0)
        if seen < route.get("fail_times", 0):
            self.send_plain(route.get("fail_status", 500), b"failing")
            return
        status = route.get("status", 200)
        if "generated_bytes" in route:
            self.send_generated(status, route)
            return
        if "file" in route:
            with open(route["file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode()
        headers = {"Content-Type": route.get("content_type", "application/octet-stream")}
        etag = route.get("etag")
        if etag:
            headers["ETag"] = etag
        start = 0
        wanted = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        if status == 200 and etag and wanted and wanted.startswith("bytes=") and wanted.endswith("-") and (
                if_range is None or if_range == etag):
            start = int(wanted[6:-1])
            if start >= len(body):
                self.send_plain(416, b"", {"Content-Range": "bytes */%d" % len(body)})
                return
            status = 206
            headers["Content-Range"] = "bytes %d-%d/%d" % (start, len(body) - 1, len(body))
        part = body[start:]
        if status == 204:
            self.send_plain(204)
            return
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        cut = route.get("cut_after")
        if route.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            sent = 0
            step = 1 << 16
            for i in range(0, len(part), step):
                piece = part[i:i + step]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                sent += len(piece)
            self.wfile.write(b"0\r\n\r\n")
            self.log_request_line(status, sent)
            return
        self.send_header("Content-Length", str(len(part)))
        self.end_headers()
        if cut is not None and cut < len(part):
            try:
                self.wfile.write(part[:cut])
                self.wfile.flush()
            finally:
                self.log_request_line(status, cut)
                self.close_connection = True
                self.connection.shutdown(2)
            return
        try:
            self.wfile.write(part)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass
        self.log_request_line(status, len(part))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    # Ends when the test closes its standard input.
    sys.stdin.read()
    server.shutdown()


main()
