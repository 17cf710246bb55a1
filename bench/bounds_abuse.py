#!/usr/bin/python3
"""Abusive peers against a real server, one at a time, each on a fresh
server process: its resident memory idle, at its peak under the abuse, and
after the abuse stops; whether a health call was answered meanwhile; how
the server ended the abuse. Prints one JSON object per abuse.

Usage: bounds_abuse.py SERVER_EXECUTABLE [ABUSE...]
"""
import json
import os
import resource
import select
import socket
import subprocess
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.settings

SERVICE = "/orvex_edge_updater.OrvexEdgeUpdater/"
HEALTH = SERVICE + "GetHealth"
RUN_UPDATE = SERVICE + "RunUpdate"
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
MIB = 1024 * 1024


def frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def hpack_int(pattern, prefix, value):
    top = (1 << prefix) - 1
    if value < top:
        return bytes([pattern | value])
    out = [pattern | top]
    value -= top
    while value >= 128:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    out.append(value)
    return bytes(out)


def literal(name, value):
    """A header field without indexing, new name."""
    return b"\x00" + hpack_int(0, 7, len(name)) + name + hpack_int(0, 7, len(value)) + value


def request_block(path):
    fields = [(b":method", b"POST"), (b":scheme", b"http"), (b":path", path.encode()), (b":authority", b"x"),
              (b"content-type", b"application/grpc"), (b"te", b"trailers")]
    return b"".join(literal(n, v) for n, v in fields)


def grpc_frame(message=b""):
    return b"\x00" + len(message).to_bytes(4, "big") + message


class Server:
    def __init__(self, executable):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        env = dict(os.environ, ORVEX_EDGE_UPDATER_GRPC_ADDR=f"127.0.0.1:{self.port}")
        self.process = subprocess.Popen([executable], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(400):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.025)
        time.sleep(0.5)

    def status(self, field):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def rss(self):
        return self.status("VmRSS")

    def reset_peak(self):
        with open(f"/proc/{self.process.pid}/clear_refs", "w") as f:
            f.write("5")

    def stop(self):
        self.process.kill()
        self.process.wait()


class Sampler:
    """Samples the server's resident memory while an abuse runs."""

    def __init__(self, server):
        self.server, self.peak, self.running = server, 0, True
        server.reset_peak()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                self.peak = max(self.peak, self.server.rss(), self.server.status("VmHWM"))
            except OSError:
                return
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.thread.join()
        return max(self.peak, self.server.status("VmHWM"))


def client_connection():
    """A client-side HTTP/2 connection with its preface queued."""
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    return conn


def open_call(conn, path):
    """Queues the headers of a gRPC call to `path` on a new stream; gives its id."""
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":path", path), (":authority", "x"),
                            ("content-type", "application/grpc"), ("te", "trailers")])
    return sid


def health_answered(port, timeout=5):
    """One health call on a fresh connection; True when status 0 came back."""
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    except OSError:
        return False
    conn = client_connection()
    sid = open_call(conn, HEALTH)
    conn.send_data(sid, grpc_frame(), end_stream=True)
    deadline = time.monotonic() + timeout
    try:
        sock.sendall(conn.data_to_send())
        while time.monotonic() < deadline:
            data = sock.recv(65536)
            if not data:
                return False
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.TrailersReceived):
                    return dict(event.headers).get(b"grpc-status") == b"0"
            sock.sendall(conn.data_to_send())
    except OSError:
        return False
    finally:
        sock.close()
    return False


def raw_connection(port, blocking=True):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(PREFACE + frame(4, 0, 0))
    sock.setblocking(blocking)
    return sock


def send_quietly(sock, data):
    """Sends what the socket takes; False once the server has closed it."""
    try:
        while data:
            n = sock.send(data)
            data = data[n:]
        return True
    except BlockingIOError:
        return True
    except OSError:
        return False


def readable(sock):
    poller = select.poll()
    poller.register(sock, select.POLLIN)
    return bool(poller.poll(0))


def drain(sock):
    """Reads what is there; returns the chunks read, or None when closed."""
    chunks = []
    try:
        while True:
            data = sock.recv(65536, socket.MSG_DONTWAIT)
            if not data:
                return None
            chunks.append(data)
    except BlockingIOError:
        return chunks
    except OSError:
        return None


def goaway_code(data):
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        if data[3] == 7 and len(data) >= 9 + length:
            return int.from_bytes(data[13:17], "big")
        data = data[9 + length:]
    return None


# Each abuse: runs against the server for a while, returns a note on how
# the server ended it. `probe` is called once mid-abuse (a health call).
def header_bomb(server, probe):
    """One 4000-byte header into the HPACK table, then HEADERS and eight
    CONTINUATION frames of one-byte references to it; 20 connections."""
    block = request_block(RUN_UPDATE) + b"\x40" + hpack_int(0, 7, 5) + b"x-big" + hpack_int(0, 7, 4000) + b"b" * 4000
    block += bytes([0x80 | 62]) * (9 * 16384 - len(block))
    frames = b""
    pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)]
    for i, piece in enumerate(pieces):
        flags = (4 if i == len(pieces) - 1 else 0) | (1 if i == 0 else 0)
        frames += frame(1 if i == 0 else 9, flags, 1, piece)
    codes = []
    for n in range(20):
        sock = raw_connection(server.port)
        send_quietly(sock, frames)
        sock.settimeout(10)
        received = b""
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                received += chunk
        except OSError:
            pass
        codes.append(goaway_code(received))
        sock.close()
        if n == 10:
            probe()
    return f"GOAWAY {sorted(set(codes))} on each connection"


def request_budget(server, probe, connections=64):
    """Each connection's one stream announces a 4 MiB message and sends all
    of it but the last byte, as flow control allows."""
    peers = []
    for _ in range(connections):
        sock = socket.create_connection(("127.0.0.1", server.port))
        conn = client_connection()
        sid = open_call(conn, RUN_UPDATE)
        conn.send_data(sid, b"\x00" + (4 * MIB).to_bytes(4, "big"))
        sock.sendall(conn.data_to_send())
        peers.append([sock, conn, sid, 4 * MIB - 1])
    deadline = time.monotonic() + 15
    probed = False
    while time.monotonic() < deadline:
        for peer in peers:
            sock, conn, sid, left = peer
            while readable(sock):
                data = sock.recv(65536)
                if not data:
                    break
                conn.receive_data(data)
            window = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size, left)
            if window > 0:
                conn.send_data(sid, b"x" * window)
                peer[3] = left - window
            sock.sendall(conn.data_to_send())
        if not probed and time.monotonic() > deadline - 10:
            probe()
            probed = True
        time.sleep(0.005)
    sent = sum(4 * MIB - 1 - p[3] for p in peers)
    for peer in peers:
        peer[0].close()
    return f"{connections} connections sent {sent // MIB} MiB in all, then waited at the budget"


def connection_flood(server, probe, connections=2000):
    """Connections that say nothing, far past the cap."""
    socks = []
    for n in range(connections):
        try:
            socks.append(socket.create_connection(("127.0.0.1", server.port), timeout=5))
        except OSError:
            break
    probe()
    time.sleep(1)
    for s in socks:
        s.setblocking(False)
    closed = sum(1 for s in socks if drain(s) is None)
    for s in socks:
        s.close()
    return f"{len(socks)} connections opened, {closed} of them already ended by the server"


def stalled_mass_cancel(server, probe, connections=64, streams=100):
    """Many unfinished 4 MiB messages, 1 MiB each sent as flow control
    allows for 10 s, then nothing more: the stall limit (60 s) cancels them
    while the peers stay connected (and read)."""
    peers = []
    for _ in range(connections):
        sock = socket.create_connection(("127.0.0.1", server.port))
        conn = client_connection()
        left = {}
        for _ in range(streams):
            sid = open_call(conn, RUN_UPDATE)
            conn.send_data(sid, b"\x00" + (4 * MIB).to_bytes(4, "big"))
            left[sid] = MIB
        sock.sendall(conn.data_to_send())
        peers.append((sock, conn, left))
    start = time.monotonic()
    probed = False
    cancelled = 0
    while time.monotonic() - start < 70:
        for sock, conn, left in peers:
            while readable(sock):
                data = sock.recv(65536)
                if not data:
                    break
                for event in conn.receive_data(data):
                    if isinstance(event, h2.events.StreamReset):
                        left.pop(event.stream_id, None)
                        cancelled += 1
            for sid, n in list(left.items()):
                window = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size, n)
                if window > 0 and time.monotonic() - start < 10:
                    conn.send_data(sid, b"x" * window)
                    left[sid] = n - window
            sock.sendall(conn.data_to_send())
        if not probed and time.monotonic() - start > 10:
            probe()
            probed = True
        time.sleep(0.01)
    staying = server.rss()
    for sock, _, _ in peers:
        sock.close()
    return f"{cancelled} streams cancelled; {staying // 1024} MiB while the peers stayed connected", staying


def flood(server, probe, make_frames, connections=8, seconds=10, reading=False):
    """Connections that send `make_frames()` over and over, reading nothing
    (or everything), reconnecting when the server ends them."""
    socks = [raw_connection(server.port, blocking=False) for _ in range(connections)]
    ended, codes = 0, set()
    deadline = time.monotonic() + seconds
    probed = False
    chunk = make_frames()
    while time.monotonic() < deadline:
        for i, sock in enumerate(socks):
            ok = send_quietly(sock, chunk)
            received = drain(sock) if reading or not ok else []
            if not ok or received is None:
                ended += 1
                sock.close()
                socks[i] = raw_connection(server.port, blocking=False)
            elif received:
                code = goaway_code(b"".join(received))
                if code is not None:
                    codes.add(code)
        if not probed and time.monotonic() > deadline - seconds / 2:
            probe()
            probed = True
    for sock in socks:
        sock.close()
    return f"connections ended {ended} times" + (f", GOAWAY codes {sorted(codes)}" if codes else "")


def rapid_reset(server, probe):
    state = {"next": 1}

    def frames():
        out = b""
        for _ in range(200):
            sid = state["next"]
            state["next"] += 2
            out += frame(1, 4, sid, request_block(HEALTH)) + frame(3, 0, sid, (8).to_bytes(4, "big"))
        return out

    # Every connection starts at stream 1: a reconnect resets the count.
    return flood(server, probe, lambda: b"".join(
        frame(1, 4, 2 * i + 1, request_block(HEALTH)) + frame(3, 0, 2 * i + 1, (8).to_bytes(4, "big"))
        for i in range(3000)), reading=True)


def ping_flood(server, probe):
    return flood(server, probe, lambda: frame(6, 0, 0, b"12345678") * 2000)


def settings_flood(server, probe):
    return flood(server, probe, lambda: frame(4, 0, 0) * 2000)


def empty_data_flood(server, probe):
    return flood(server, probe, lambda: frame(1, 4, 1, request_block(RUN_UPDATE)) + frame(0, 0, 1) * 5000,
                 reading=True)


def zero_window(server, probe, connections=32):
    """Clients that announce a window of 0 and send 100 health calls each,
    then never read nor open their window."""
    socks = []
    for _ in range(connections):
        sock = socket.create_connection(("127.0.0.1", server.port))
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        conn = client_connection()
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
        for _ in range(100):
            sid = open_call(conn, HEALTH)
            conn.send_data(sid, grpc_frame(), end_stream=True)
        sock.sendall(conn.data_to_send())
        socks.append(sock)
    time.sleep(3)
    probe()
    time.sleep(2)
    for sock in socks:
        sock.close()
    return f"{connections} connections x 100 answers held back by a shut window"


def plan_flood(server, probe, calls=20):
    """RunUpdate calls whose downloads hang (a loopback port that accepts
    and never answers): plans pile up to the cap, the rest are refused."""
    hang = socket.socket()
    hang.bind(("127.0.0.1", 0))
    hang.listen(64)
    base = f"https://127.0.0.1:{hang.getsockname()[1]}/Orvex/"
    message = b"\x0a\x0cchart-server" + b"\x12" + bytes([len(base)]) + base.encode() + b"\x1a\x07PROCEED"
    statuses = []
    socks = []
    for _ in range(calls):
        sock = socket.create_connection(("127.0.0.1", server.port))
        conn = client_connection()
        sid = open_call(conn, RUN_UPDATE)
        conn.send_data(sid, grpc_frame(message), end_stream=True)
        sock.sendall(conn.data_to_send())
        sock.settimeout(10)
        status = None
        while status is None:
            data = sock.recv(65536)
            if not data:
                break
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived):
                    status = dict(event.headers).get(b"grpc-status", b"streaming").decode()
            sock.sendall(conn.data_to_send())
        statuses.append(status)
        socks.append(sock)
    probe()
    for sock in socks:
        sock.close()
    hang.close()
    accepted = statuses.count("streaming")
    refused = statuses.count("8")
    return f"{accepted} plans started, {refused} refused with status 8"


ABUSES = {
    "header-list bomb (20 connections)": header_bomb,
    "request budget (64 connections, one 4 MiB message each)": request_budget,
    "connection flood (2000 silent connections)": connection_flood,
    "stalled requests, mass cancel (64 x 100 streams)": stalled_mass_cancel,
    "rapid reset (8 connections, 10 s)": rapid_reset,
    "PING flood, never read (8 connections, 10 s)": ping_flood,
    "SETTINGS flood, never read (8 connections, 10 s)": settings_flood,
    "empty DATA frames (8 connections, 10 s)": empty_data_flood,
    "zero window (32 connections x 100 calls)": zero_window,
    "plans beyond the cap (20 RunUpdate calls)": plan_flood,
}


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    executable = sys.argv[1]
    chosen = sys.argv[2:] or list(ABUSES)
    for name in chosen:
        server = Server(executable)
        try:
            idle = server.rss()
            sampler = Sampler(server)
            answered = []
            result = ABUSES[name](server, lambda: answered.append(health_answered(server.port)))
            peak = sampler.stop()
            note, staying = result if isinstance(result, tuple) else (result, None)
            time.sleep(2)
            after = server.rss()
            alive = server.process.poll() is None
            print(json.dumps({"abuse": name, "idle_kib": idle, "peak_kib": peak, "after_kib": after,
                              "staying_kib": staying, "health_answered": all(answered) and bool(answered),
                              "alive": alive, "note": note}), flush=True)
        finally:
            server.stop()


if __name__ == "__main__":
    main()
