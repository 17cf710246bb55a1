"""Peers that park large unfinished request messages: the server's memory
stays bounded (flow control slows them down), health calls keep being
answered, stalled requests are cancelled after the stall limit, and the
memory comes back. The flood runs against the test server with a short
stall limit; test_real_limits checks the real server's own limits."""
import os
import select
import socket
import time
import unittest

import h2.config
import h2.connection
import h2.errors
import h2.events

import harness
from harness import HEALTH_PATH, RUN_UPDATE_PATH, frame

CONNECTIONS = 64
STREAMS_PER_CONNECTION = 100
ANNOUNCED = 4 * 1024 * 1024  # every message claims the largest size...
SENT = 1024 * 1024           # ...and sends a quarter of it, then stalls
# The test server's stall limit for the flood: long enough that the peers
# get their bytes through before anything is cancelled.
STALL_LIMIT_S = 8
MIB = 1024


class Peer:
    """One connection with many unfinished messages, sent as flow control allows."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.flush()
        self.remaining = {}
        self.cancelled = set()
        self.closed = False

    def open_streams(self):
        prefix = b"\x00" + ANNOUNCED.to_bytes(4, "big")
        for _ in range(STREAMS_PER_CONNECTION):
            sid = self.conn.get_next_available_stream_id()
            self.conn.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":path", RUN_UPDATE_PATH),
                                         (":authority", "x"), ("content-type", "application/grpc"),
                                         ("te", "trailers")])
            self.remaining[sid] = SENT
            self.conn.send_data(sid, prefix)
        self.flush()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def pump(self):
        """Reads what the server sent, then sends what the windows allow."""
        while not self.closed and select.select([self.sock], [], [], 0)[0]:
            data = self.sock.recv(65536)
            if not data:
                self.closed = True
                break
            for event in self.conn.receive_data(data):
                if isinstance(event, h2.events.StreamReset) and event.error_code == h2.errors.ErrorCodes.CANCEL:
                    self.cancelled.add(event.stream_id)
                    self.remaining.pop(event.stream_id, None)
        for sid, left in list(self.remaining.items()):
            window = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size, left)
            if window > 0:
                self.conn.send_data(sid, b"x" * window)
                self.remaining[sid] = left - window
        self.flush()

    def close(self):
        self.sock.close()


class StalledRequests(unittest.TestCase):
    def setUp(self):
        self.server = harness.Server(os.environ["ORVEX_TEST_SERVER"],
                                     args=[f"--stall-limit-ms={STALL_LIMIT_S * 1000}"])
        self.peers = []

    def tearDown(self):
        for peer in self.peers:
            peer.close()
        self.server.stop()

    def sanitized(self):
        # AddressSanitizer keeps freed memory in quarantine on purpose, so
        # resident memory says nothing in a sanitized build.
        with open(f"/proc/{self.server.process.pid}/maps") as maps:
            return "libasan" in maps.read()

    def pump_for(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for peer in self.peers:
                peer.pump()
            time.sleep(0.01)

    def cancelled(self):
        return sum(len(peer.cancelled) for peer in self.peers)

    def health_answered_within(self, seconds):
        start = time.monotonic()
        client = harness.RawClient(self.server.port)
        client.sock.settimeout(seconds)
        try:
            response = client.wait(client.request(HEALTH_PATH, frame(b"")))
        finally:
            client.close()
        self.assertEqual(response.trailer("grpc-status"), "0")
        return time.monotonic() - start

    def test_parked_messages_are_bounded_then_cancelled(self):
        idle = self.server.rss_kib()
        for _ in range(CONNECTIONS):
            peer = Peer(self.server.port)
            self.peers.append(peer)
        for peer in self.peers:
            peer.open_streams()
        self.pump_for(STALL_LIMIT_S * 3 / 4)

        loaded = self.server.rss_kib()
        print(f"idle {idle // MIB} MiB, with parked messages {loaded // MIB} MiB")
        sent = sum(SENT - left for peer in self.peers for left in peer.remaining.values())
        self.assertGreater(sent, 64 * 1024 * 1024, "the peers were not let through at all")
        self.assertLess(self.health_answered_within(5), 1.0)
        if not self.sanitized():
            self.assertLess(loaded - idle, 256 * MIB)

        # Past the stall limit parked requests are cancelled. The memory they
        # free lets requests held back so far send again; those stall, and
        # are cancelled, a stall limit later.
        self.pump_for(STALL_LIMIT_S + 3)
        cancelled = self.cancelled()
        after_stall = self.server.rss_kib()
        print(f"after the stall limit {after_stall // MIB} MiB, {cancelled} requests cancelled")
        self.assertGreater(cancelled, CONNECTIONS * STREAMS_PER_CONNECTION * 9 // 10)
        self.assertLess(self.health_answered_within(5), 1.0)

        for peer in self.peers:
            peer.close()
        self.peers = []
        time.sleep(1)
        self.assertLess(self.health_answered_within(5), 1.0)
        after_leaving = self.server.rss_kib()
        print(f"after the peers left {after_leaving // MIB} MiB")
        if not self.sanitized():
            self.assertLess(after_leaving - idle, 64 * MIB)


if __name__ == "__main__":
    unittest.main()
