# An HTTPS host for the HTTP client and media tests (Python's own http.server and ssl, no code of ours).
# Usage: https_host.py PORT CERT KEY [STORE_DIR]
# Generic routes:
#   GET  /bytes/N              200 with N bytes (i % 251)
#   GET  /status/CODE/N        CODE with N bytes of "e"
#   GET  /redirect?to=URL      302 to URL
#   GET  /truncated/N          200 announcing N bytes, sends N/2 and closes
#   GET  /stall                200 announcing 10 bytes, sends none and waits until the client leaves
#   GET  /headers              200 with the request line and headers, one per line
#   POST /echo                 200 with the request body
#   POST /put/NAME?ctype=T     keeps the body as NAME, served with Content-Type T ("none": no such header)
#   GET  /got/NAME             the kept body; with ?stall=1 only its headers, then it waits
# Media routes (files kept in STORE_DIR, or memory):
#   POST /mms/KIND/TOKEN?auth=A&token=T[&file_offset=O][&resume=1]
#        auth "bad" answers 401; otherwise the body is stored under TOKEN (from O) and the answer is
#        {"url": ..., "direct_path": ...}; a resume probe answers {"resume": "<bytes held>"} or "complete".
#   GET  /v/PATH               the stored file whose direct path is /v/PATH; "?fault=" changes the answer:
#        truncate, oversize, flip (one byte changed), 401, 404, 410, 500, offsite (302 to another host)
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STORE = {}
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, code, body, ctype="application/octet-stream", extra=None):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        n = int(self.headers.get("Content-Length", "0"))
        out = bytearray()
        while len(out) < n:
            chunk = self.rfile.read(min(65536, n - len(out)))
            if not chunk:
                break
            out += chunk
        return bytes(out)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(url.query)
        parts = url.path.strip("/").split("/")
        if parts[0] == "bytes":
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            block = bytes(i % 251 for i in range(251 * 261))
            sent = 0
            while sent < n:
                piece = block[: min(len(block), n - sent)]
                self.wfile.write(piece)
                sent += len(piece)
        elif parts[0] == "status":
            self.send_body(int(parts[1]), b"e" * int(parts[2]))
        elif parts[0] == "redirect":
            self.send_body(302, b"", extra={"Location": q["to"][0]})
        elif parts[0] == "truncated":
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.write(b"t" * (n // 2))
            self.wfile.flush()
            self.close_connection = True
        elif parts[0] == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.flush()
            # Waits for the client to give up; the connection's close ends the wait.
            self.connection.settimeout(60)
            try:
                self.rfile.read(1)
            except Exception:
                pass
            self.close_connection = True
        elif parts[0] == "headers":
            lines = [self.requestline] + [f"{k}: {v}" for k, v in self.headers.items()]
            self.send_body(200, "\n".join(lines).encode(), "text/plain")
        elif parts[0] == "v":
            self.media_get(url.path, q.get("fault", [""])[0])
        elif parts[0] == "got" and len(parts) == 2:
            self.kept_get(parts[1], q.get("stall", [""])[0] == "1")
        else:
            self.send_body(404, b"no such route")

    def kept_get(self, name, stall):
        with LOCK:
            kept = STORE.get("/put/" + name)
        if kept is None:
            self.send_body(404, b"nothing kept")
            return
        ctype, data = kept
        self.send_response(200)
        if ctype != "none":
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.flush()
        if stall:
            self.connection.settimeout(60)
            try:
                self.rfile.read(1)
            except Exception:
                pass
            self.close_connection = True
            return
        self.wfile.write(data)

    def media_get(self, path, fault):
        with LOCK:
            data = STORE.get(path)
        if fault in ("401", "404", "410", "500"):
            self.send_body(int(fault), b"refused")
            return
        if fault == "offsite":
            self.send_body(302, b"", extra={"Location": "https://offsite.invalid" + path})
            return
        if data is None:
            self.send_body(404, b"not found")
            return
        if fault == "flip":
            data = bytes([data[0] ^ 1]) + data[1:]
        if fault == "oversize":
            data = data + b"x" * 4096
        if fault == "truncate":
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        for at in range(0, len(data), 1 << 20):
            self.wfile.write(data[at : at + (1 << 20)])

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(url.query)
        parts = url.path.strip("/").split("/")
        if parts[0] == "echo":
            self.send_body(200, self.read_body())
            return
        if parts[0] == "put" and len(parts) == 2:
            body = self.read_body()
            with LOCK:
                STORE["/put/" + parts[1]] = (q.get("ctype", ["none"])[0], body)
            self.send_body(200, b"kept")
            return
        if parts[0] in ("mms", "product") and len(parts) == 3:
            self.media_post(parts, q)
            return
        self.read_body()
        self.send_body(404, b"no such route")

    def media_post(self, parts, q):
        body = self.read_body()
        if q.get("auth", [""])[0] == "bad":
            self.send_body(401, b"bad auth")
            return
        token = parts[2]
        if q.get("token", [""])[0] != token:
            self.send_body(400, b"token mismatch")
            return
        direct = "/v/" + parts[1] + "/" + token
        with LOCK:
            held = STORE.get(direct + ".partial", b"")
            if "resume" in q:
                done = direct in STORE
                answer = {"resume": "complete", "url": "https://" + self.headers["Host"] + direct,
                          "direct_path": direct} if done else {"resume": str(len(held))}
                self.send_body(200, json.dumps(answer).encode(), "application/json")
                return
            offset = int(q.get("file_offset", ["0"])[0])
            STORE[direct] = held[:offset] + body
            STORE.pop(direct + ".partial", None)
        answer = {"url": "https://" + self.headers["Host"] + direct, "direct_path": direct}
        self.send_body(200, json.dumps(answer).encode(), "application/json")


def main():
    port = int(sys.argv[1])
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
