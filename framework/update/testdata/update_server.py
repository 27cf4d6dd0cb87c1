"""A scriptable HTTPS server on 127.0.0.1 for the updater's tests.

usage: update_server.py CERT KEY ROUTES

ROUTES is a JSON file, read again for every request so that a test can change it between requests:
  {"/path": {"status": 200, "body_file": "...", "announce": N or null, "chunked": false,
             "chunk": 65536, "delay_ms": 0, "location": "..."}}
"announce" is the Content-Length sent (the body's length when absent, none when null); with
"chunked" the body goes out in chunked encoding. The server prints its port on the first line of
its output and ends when its standard input closes.
"""

import http.server
import json
import os
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(self.server.routes_file) as f:
            routes = json.load(f)
        route = routes.get(self.path)
        if route is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = b""
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                body = f.read()
        self.send_response(route.get("status", 200))
        if "location" in route:
            self.send_header("Location", route["location"])
        chunked = route.get("chunked", False)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            announce = route.get("announce", len(body))
            if announce is not None:
                self.send_header("Content-Length", str(announce))
        self.send_header("Connection", "close")
        self.end_headers()
        step = route.get("chunk", 65536)
        delay = route.get("delay_ms", 0) / 1000.0
        try:
            for i in range(0, len(body), step):
                if delay:
                    time.sleep(delay)
                piece = body[i:i + step]
                if chunked:
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                else:
                    self.wfile.write(piece)
                self.wfile.flush()
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass
        self.close_connection = True


def main():
    cert, key, routes_file = sys.argv[1:4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.routes_file = routes_file
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()
    os._exit(0)


main()
