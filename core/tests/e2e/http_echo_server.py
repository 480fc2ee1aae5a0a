"""A loopback HTTP server for the HTTP client's tests.

Prints its port, then serves until killed:
  POST /echo      201 with a JSON record of the request (method, path, headers, body as hex)
  GET  /redirect  302 to /echo
  GET  /hang      never answers
"""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _reply(self, status, body, extra=()):
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        record = {
            "method": "POST",
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body_hex": body.hex(),
        }
        self._reply(201, json.dumps(record).encode())

    def do_GET(self):
        if self.path == "/redirect":
            self._reply(302, b"", [("Location", "/echo")])
        elif self.path == "/hang":
            time.sleep(60)
        else:
            self._reply(200, b"x" * 3_000_000)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
