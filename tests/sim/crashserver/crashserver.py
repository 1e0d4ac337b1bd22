#!/usr/bin/python3
"""A crash-report server for tests: http.server over TLS on 127.0.0.1.

Keeps each request raw (request line, headers, body) as <record>/<n>.req
and answers as scripted: --answer 200, 201, 302 (Location elsewhere) or
stall (reads the request, then says nothing). Writes its port to --port-file
once it listens. With --plain it serves http.
"""

import argparse
import http.server
import os
import ssl
import sys
import threading
import time


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--plain", action="store_true")
    p.add_argument("--record", required=True)
    p.add_argument("--answer", default="200")
    p.add_argument("--port-file", required=True)
    args = p.parse_args()
    os.makedirs(args.record, exist_ok=True)
    count = [0]
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(n)
            head = "".join("%s: %s\r\n" % (k, v) for k, v in self.headers.items())
            raw = (self.requestline + "\r\n" + head + "\r\n").encode("latin-1") + body
            with lock:
                count[0] += 1
                k = count[0]
            with open(os.path.join(args.record, "%d.req" % k), "wb") as f:
                f.write(raw)
            if args.answer == "stall":
                time.sleep(60)
                return
            code = int(args.answer)
            self.send_response(code, {200: "OK", 201: "Created", 302: "Found"}.get(code, "Other"))
            if code == 302:
                self.send_header("Location", "http://127.0.0.1:9/elsewhere")
            reply = b"thanks\n"
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        do_GET = do_POST

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if not args.plain:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
