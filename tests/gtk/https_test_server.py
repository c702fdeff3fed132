"""A small HTTPS version service on 127.0.0.1 for the client's tests.

Usage: https_test_server.py CERT KEY PORT_FILE

Serves HTTPS on one free loopback port and the same answers over plain HTTP
on another, writes "HTTPS_PORT HTTP_PORT" to PORT_FILE once both listen, and
exits by itself after a minute should nobody stop it. The first path segment
picks the answer:
  /newer, /same, /older   a version reply (2.1.0, 2.0.1, 1.9.9)
  /slow                   the reply after 5 seconds
  /to-http                a redirect to /newer on the plain HTTP port
  /hops-N                 N redirects over https, then /newer's reply
  /big                    a reply of 70 000 bytes
A request without the product's User-Agent gets 403.
"""

import http.server
import json
import os
import ssl
import sys
import threading
import time

VERSIONS = {"newer": "2.1.0", "same": "2.0.1", "older": "1.9.9"}
USER_AGENT = "Tonwick/2.0.1"
SECURE = PLAIN = ""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        route, _, rest = self.path.lstrip("/").partition("/")
        if self.headers.get("User-Agent") != USER_AGENT:
            return self.send(403)
        if route == "hops-0":
            route = "newer"
        if route in VERSIONS:
            reply = {"success": True, "latest_version": VERSIONS[route],
                     "update_url": "https://127.0.0.1/download"}
            return self.send(200, json.dumps(reply).encode(),
                             [("Content-Type", "application/json")])
        if route == "slow":
            time.sleep(5)
            return self.send(200, b'{"success": true}')
        if route == "to-http":
            return self.send(302, headers=[("Location", f"{PLAIN}/newer/{rest}")])
        if route.startswith("hops-"):
            left = int(route[5:])
            return self.send(302, headers=[("Location", f"{SECURE}/hops-{left - 1}/{rest}")])
        if route == "big":
            return self.send(200, b" " * 70000)
        return self.send(404)


def main():
    cert, key, port_file = sys.argv[1:4]
    threading.Timer(60, lambda: os._exit(0)).start()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    plain.daemon_threads = True
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    global SECURE, PLAIN
    SECURE = f"https://127.0.0.1:{server.server_address[1]}"
    PLAIN = f"http://127.0.0.1:{plain.server_address[1]}"
    threading.Thread(target=plain.serve_forever, daemon=True).start()
    with open(port_file + ".tmp", "w") as f:
        f.write(f"{server.server_address[1]} {plain.server_address[1]}")
    os.replace(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
