#!/usr/bin/python3
"""Loopback HTTPS firmware server for tests, the demo and the benchmark.

Usage (Debian's interpreter; the certificate comes from scripts/make-test-ca):

    /usr/bin/python3 firmware_server.py --dir OBJECTS --cert CA_DIR/server.pem \
        --key CA_DIR/server.key [--host 127.0.0.1] [--port 0] \
        [--port-file FILE] [--log FILE] [--stats FILE]

It listens on HOST:PORT (port 0: any free port), writes the chosen port as one
line to standard output (and to --port-file, written whole then renamed, when
given), then serves GET requests until it is killed. Each request is appended
to --log as one line "METHOD PATH". With --stats, every response also appends
"STATUS BODY_BYTES_SENT FIRST_BYTE_TIME LAST_BYTE_TIME PATH" (times in seconds
since the epoch), to measure what a client fetched and how fast.

The last path segment names the object, a file in OBJECTS. The segments before
it may hold directives that make the answer go wrong on purpose; any other
segment is ignored, so a base URL such as https://127.0.0.1:PORT/Orvex/ works.
A directive applies to every object below it, so a test points the engine at a
base URL like https://127.0.0.1:PORT/short=10/ to pick the fault:

    status=CODE     answer CODE with a small text body (404 also for missing objects)
    empty           200 with an empty body
    short=N         Content-Length of the whole object, but only N body bytes, then close
    reset=N         N body bytes, a second's pause, then a TCP reset (RST) mid-body
    redirect=http   302 to the same path without this segment, on http://
    redirect=https  302 to the same path without this segment, on this https server
                    (with status=CODE: that code instead of 302, still with the Location)
    delay=SECONDS   wait before sending the response head
    stall=SECONDS   send the head, then wait before sending the body
    unsized         200 without Content-Length: the body ends when the connection closes
    pace=SECONDS    send the body in 50 even pieces spread over SECONDS (a slow link)
    etag=TAG        send ETag "TAG"; etag=seq: "v<n>" for the n-th request of the
                    object, as if it changed between requests; etag=content: a
                    tag made from the object's bytes. A request whose
                    If-None-Match is the tag gets 304 without a body
    busy=N          the first N requests of this path answer 503 (with
                    "Retry-After: S" when retryafter=S is given too)
    lastmod         send the object file's Last-Modified date
    drop=N          send at most N body bytes per response, then close the
                    connection without ending the body (a link that drops)
    dropfirst=N     the same, for the first request of this path only
    ranges=ignore   answer every Range request with the whole object (200)
    ifrange=ignore  honour Range even when If-Range names another version
    auth=BASE64     401 unless the request carries "Authorization: Basic BASE64"
                    (base64 of USER:PASS, so the path never shows the password)

Range requests ("Range: bytes=FIRST-") are answered with 206 and the rest of
the object (Content-Range), unless an If-Range validator does not match the
object's ETag or Last-Modified, which gets the whole object (200); FIRST at
or past the end gets 416.

A signature published beside an object (objs/NAME.minisig) is an object like
any other, so its request shows in the log as well.

Example: --dir objs with objs/path-planner-latest.firmware, base URL
https://127.0.0.1:PORT/Orvex/status=503/ answers "503 Service Unavailable".
"""

import argparse
import email.utils
import hashlib
import http.server
import os
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "orvex-test-firmware/1"

    def log_message(self, fmt, *args):  # quiet: tests read --log instead
        pass

    def do_GET(self):  # noqa: N802 (the http.server naming)
        self.server.record(f"GET {self.path}")
        path = urllib.parse.urlsplit(self.path).path
        segments = [s for s in path.split("/")]
        name = segments[-1] if segments else ""
        directives = {}
        kept = []
        for seg in segments[:-1]:
            key, _, value = seg.partition("=")
            if key in ("status", "empty", "short", "reset", "redirect", "delay", "stall", "unsized", "pace",
                       "etag", "lastmod", "drop", "dropfirst", "ranges", "ifrange", "auth", "busy",
                       "retryafter"):
                directives[key] = value
            else:
                kept.append(seg)

        if "delay" in directives:
            time.sleep(float(directives["delay"]))

        if "auth" in directives:
            if self.headers.get("Authorization") != "Basic " + directives["auth"]:
                self.send_text(401, b"credentials required\n")
                return

        if "redirect" in directives:
            scheme = directives["redirect"] or "https"
            host = self.headers.get("Host", f"127.0.0.1:{self.server.server_address[1]}")
            target = "/".join(kept + [name])
            self.send_response(int(directives.get("status") or 302))
            self.send_header("Location", f"{scheme}://{host}{target}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return

        if "status" in directives:
            self.send_text(int(directives["status"]), b"fault requested\n")
            return

        body = self.server.object(name)
        if body is None:
            self.send_text(404, b"no such object\n")
            return
        if "empty" in directives:
            body = b""
        count = self.server.count_request(path)
        if "busy" in directives and count <= int(directives["busy"]):
            self.send_response(503)
            if "retryafter" in directives:
                self.send_header("Retry-After", directives["retryafter"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            self.server.stat(503, 0, time.time(), time.time(), self.path)
            return

        etag = None
        if "etag" in directives:
            tag = directives["etag"]
            if tag == "content":
                etag = '"' + hashlib.sha256(body).hexdigest()[:16] + '"'
            else:
                etag = f'"v{count}"' if tag == "seq" else f'"{tag}"'
        if etag and self.headers.get("If-None-Match") == etag:
            self.send_response(304)
            self.send_header("ETag", etag)
            self.end_headers()
            self.server.stat(304, 0, time.time(), time.time(), self.path)
            return
        last_modified = None
        if "lastmod" in directives:
            mtime = os.stat(os.path.join(self.server.objects_dir, name)).st_mtime
            last_modified = email.utils.formatdate(mtime, usegmt=True)

        status, first = 200, 0
        wanted = self.headers.get("Range", "")
        if wanted.startswith("bytes=") and wanted.endswith("-") and directives.get("ranges") != "ignore":
            if_range = self.headers.get("If-Range")
            current = if_range is None or if_range in (etag, last_modified) or directives.get("ifrange") == "ignore"
            if current:
                first = int(wanted[len("bytes="):-1])
                if first >= len(body):
                    self.send_response(416)
                    self.send_header("Content-Range", f"bytes */{len(body)}")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                status = 206

        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        if etag:
            self.send_header("ETag", etag)
        if last_modified:
            self.send_header("Last-Modified", last_modified)
        if status == 206:
            self.send_header("Content-Range", f"bytes {first}-{len(body) - 1}/{len(body)}")
            body = body[first:]
        if "unsized" in directives:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.flush()

        drop = directives.get("drop")
        if drop is None and count == 1:
            drop = directives.get("dropfirst")
        if drop is not None and int(drop) < len(body):
            started = time.time()
            self.wfile.write(body[: int(drop)])
            self.wfile.flush()
            self.server.stat(status, int(drop), started, time.time(), self.path)
            # Closed without the rest of the body: the client sees the link drop.
            time.sleep(0.2)
            self.connection.shutdown(socket.SHUT_RDWR)
            self.connection.close()
            self.close_connection = True
            return
        if "stall" in directives:
            time.sleep(float(directives["stall"]))

        if "short" in directives:
            self.wfile.write(body[: int(directives["short"])])
            self.wfile.flush()
            self.close_connection = True
            return
        if "reset" in directives:
            self.wfile.write(body[: int(directives["reset"])])
            self.wfile.flush()
            # A reset discards what the client has not read yet; give it
            # time to take the head so the failure lands in the body.
            time.sleep(1)
            # Linger 0 makes close() send RST instead of an orderly shutdown.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        started = time.time()
        if "pace" in directives:
            self.send_paced(body, float(directives["pace"]))
            self.server.stat(status, len(body), started, time.time(), self.path)
            return
        try:
            self.wfile.write(body)
            self.wfile.flush()
        finally:
            self.server.stat(status, len(body), started, time.time(), self.path)
        if "unsized" in directives:
            # TLS close_notify marks the end of a body that has no length.
            try:
                self.connection.unwrap()
            except OSError:
                pass

    def send_paced(self, body, seconds, pieces=50):
        size = -(-len(body) // pieces) or 1
        for start in range(0, len(body), size):
            self.wfile.write(body[start:start + size])
            self.wfile.flush()
            time.sleep(seconds / pieces)

    def send_text(self, code, text):
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, objects_dir, log_path, stats_path=None):
        super().__init__(address, Handler)
        self.objects_dir = objects_dir
        self.log_path = log_path
        self.stats_path = stats_path
        self.log_lock = threading.Lock()
        self.requests = {}

    def count_request(self, path):
        """How many times this path has been asked for, this request included."""
        with self.log_lock:
            self.requests[path] = self.requests.get(path, 0) + 1
            return self.requests[path]

    def stat(self, status, sent, started, ended, path):
        if not self.stats_path:
            return
        with self.log_lock, open(self.stats_path, "a", encoding="utf-8") as f:
            f.write(f"{status} {sent} {started:.6f} {ended:.6f} {path}\n")

    def object(self, name):
        if not name or name in (".", "..") or "/" in name:
            return None
        try:
            with open(os.path.join(self.objects_dir, name), "rb") as f:
                return f.read()
        except OSError:
            return None

    def record(self, line):
        if not self.log_path:
            return
        with self.log_lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def handle_error(self, request, client_address):
        pass  # clients that drop or fail the handshake are part of the tests


def main():
    parser = argparse.ArgumentParser(description="Loopback HTTPS firmware server for tests")
    parser.add_argument("--dir", required=True, help="directory holding the objects")
    parser.add_argument("--cert", required=True, help="server certificate (PEM)")
    parser.add_argument("--key", required=True, help="server private key (PEM)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", help="write the port here once listening")
    parser.add_argument("--log", help="append one line per request here")
    parser.add_argument("--stats", help="append one line per response with its bytes and times here")
    args = parser.parse_args()

    server = Server((args.host, args.port), args.dir, args.log, args.stats)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    # The handshake runs in the request's thread, so a client that stalls or
    # fails it never blocks the accept loop.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)

    port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args.port_file)
    sys.stdout.write(f"{port}\n")
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
