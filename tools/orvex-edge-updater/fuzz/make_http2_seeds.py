"""Writes seed inputs for the http2 fuzz target: a control byte, then the
frames a real client (python h2) sends after the preface."""
import os
import sys

import h2.config
import h2.connection

SERVICE = "/orvex_edge_updater.OrvexEdgeUpdater/"


def frame(message: bytes) -> bytes:
    return b"\x00" + len(message).to_bytes(4, "big") + message


def client_bytes(calls):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding=None))
    conn.initiate_connection()
    for path, body, end, extra in calls:
        sid = conn.get_next_available_stream_id()
        headers = [(":method", "POST"), (":scheme", "http"), (":path", path), (":authority", "x"),
                   ("content-type", "application/grpc"), ("te", "trailers")] + extra
        conn.send_headers(sid, headers, end_stream=body is None)
        if body is not None:
            conn.send_data(sid, body, end_stream=end)
    data = conn.data_to_send()
    return data[len(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"):]


run_update = b"\x0a\x0cchart-server\x1a\x07PROCEED"
seeds = {
    "health": [(SERVICE + "GetHealth", frame(b""), True, [])],
    "run_update": [(SERVICE + "RunUpdate", frame(run_update), True, [])],
    "unimplemented": [("/x.Y/Z?q=1", frame(b""), True, [])],
    "compressed": [(SERVICE + "GetHealth", frame(b""), True, [("grpc-encoding", "gzip")])],
    "unfinished": [(SERVICE + "RunUpdate", b"\x00\x00\x40\x00\x00" + b"x" * 16000, False, [])],
    "headers_only": [(SERVICE + "GetHealth", None, True, [])],
    "two_calls": [(SERVICE + "GetHealth", frame(b""), True, []), (SERVICE + "RunUpdate", frame(run_update), True, [])],
}
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, calls in seeds.items():
    for seed in (0, 7):
        with open(os.path.join(out, f"{name}-{seed}"), "wb") as f:
            f.write(bytes([seed]) + client_bytes(calls))
