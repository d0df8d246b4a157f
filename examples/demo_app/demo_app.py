#!/usr/bin/env python3
"""A tiny application server for the Corvid demo.

Answers every request with its name and the request it saw, and gives the
client a session cookie that carries its clone ID (JSESSIONID=<id>:<clone>),
so that later requests with the cookie come back to it.

usage: demo_app.py --name NAME --clone CLONEID --port PORT [--host 127.0.0.1]
"""
import argparse
import http.server
import signal
import socket
import sys


def make_handler(name, clone):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "corvid-demo-app"

        def setup(self):
            super().setup()
            # Answers go out at once: with Nagle's algorithm a small answer
            # on a kept-alive connection would wait for the delayed
            # acknowledgement of the one before.
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def _answer(self, with_body):
            client = self.headers.get("$CVRA", "?")
            cookie = self.headers.get("Cookie", "")
            lines = [
                "Hello from %s (clone %s)" % (name, clone),
                "request: %s %s" % (self.command, self.path),
                "client address seen through the filter: %s" % client,
                "cookie received: %s" % (cookie if cookie else "(none)"),
            ]
            body = ("\n".join(lines) + "\n").encode("utf-8", "replace")
            head = [
                "HTTP/1.1 200 OK",
                "Server: %s" % self.version_string(),
                "Date: %s" % self.date_time_string(),
                "Content-Type: text/plain; charset=utf-8",
                "Content-Length: %d" % len(body),
            ]
            if "JSESSIONID=" not in cookie:
                head.append("Set-Cookie: JSESSIONID=0000demo%s:%s; Path=/" % (clone, clone))
            # Head and body in one write.
            answer = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")
            if with_body:
                answer += body
            self.wfile.write(answer)
            self.wfile.flush()

        def do_GET(self):
            self._answer(True)

        def do_HEAD(self):
            self._answer(False)

        def do_POST(self):
            if self.path.split("?")[0] == "/_VerdigrisEsi/esiInvalidator":
                # No invalidator here: the plug-in keeps no monitor for it.
                self.close_connection = True
                self.wfile.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                self.wfile.flush()
                return
            length = int(self.headers.get("Content-Length", "0") or "0")
            if length > 0:
                self.rfile.read(min(length, 1 << 20))
            self._answer(True)

        def log_message(self, fmt, *args):
            pass

    return Handler


def main():
    p = argparse.ArgumentParser(description="Corvid demo application server")
    p.add_argument("--name", required=True)
    p.add_argument("--clone", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--host", default="127.0.0.1")
    a = p.parse_args()
    server = http.server.ThreadingHTTPServer((a.host, a.port), make_handler(a.name, a.clone))
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("%s (clone %s) listening on %s:%d" % (a.name, a.clone, a.host, a.port), flush=True)
    try:
        server.serve_forever()
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
