"""Hostile or broken clients: the server stays up, answers health
afterwards, and its memory stays bounded."""
import os
import socket
import ssl
import unittest

import h2.connection
import h2.config
import h2.errors
import h2.exceptions
import h2.settings

import harness
from harness import HEALTH_PATH, frame, messages

# Growth in resident memory the server may show after each abuse. Generous:
# the point is to catch per-request leaks and unbounded buffering, which
# grow by far more over these runs.
RSS_GROWTH_LIMIT_KIB = 8 * 1024


class Robustness(unittest.TestCase):
    def setUp(self):
        self.server = harness.Server(os.environ["ORVEX_SERVER"])

    def tearDown(self):
        self.server.stop()

    def assert_healthy(self):
        self.assertTrue(self.server.alive())
        client = harness.RawClient(self.server.port)
        response = client.wait(client.request(HEALTH_PATH, frame(b"")))
        client.close()
        self.assertEqual(response.trailer("grpc-status"), "0")
        self.assertEqual(len(messages(response.data)), 1)

    def assert_memory_bounded(self, before):
        # Under an emulator the resident memory is mostly the emulator's own
        # (its translation cache grows as code runs): it says nothing here.
        if os.environ.get("ORVEX_EMULATOR"):
            return
        # AddressSanitizer's quarantine holds freed memory on purpose, so
        # resident memory says nothing about leaks in a sanitized build.
        with open(f"/proc/{self.server.process.pid}/maps") as maps:
            if "libasan" in maps.read():
                return
        self.assertLess(self.server.rss_kib() - before, RSS_GROWTH_LIMIT_KIB)

    def test_garbage_instead_of_preface(self):
        for garbage in (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", b"\x00" * 100, os.urandom(70000)):
            with harness.connect(self.server.port) as sock:
                sock.settimeout(60)
                try:
                    sock.sendall(garbage)
                    while sock.recv(65536):  # the server closes the connection
                        pass
                except (ConnectionResetError, ssl.SSLEOFError):  # over TLS: closed while sending
                    pass
        self.assert_healthy()

    def test_streams_reset_in_a_tight_loop(self):
        before = self.server.rss_kib()
        for _ in range(5):
            client = harness.RawClient(self.server.port)
            try:
                for _ in range(2000):
                    stream = client.request(HEALTH_PATH, frame(b""), end=False)
                    client.conn.reset_stream(stream, h2.errors.ErrorCodes.CANCEL)
                    client._send()
            except OSError:
                pass  # the server may end a connection that floods it
            client.close()
        self.assert_healthy()
        self.assert_memory_bounded(before)

    def test_many_streams_never_read(self):
        before = self.server.rss_kib()
        clients = []
        for _ in range(4):
            sock = harness.connect(self.server.port)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
            conn.initiate_connection()
            conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
            sock.sendall(conn.data_to_send())
            sock.setblocking(False)
            # Open far more streams than the server allows at once, and
            # never read a byte of the answers.
            sent = 0
            try:
                for _ in range(3000):
                    sid = conn.get_next_available_stream_id()
                    conn.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":path", HEALTH_PATH),
                                            (":authority", "x"), ("content-type", "application/grpc")])
                    conn.send_data(sid, frame(b""), end_stream=True)
                    data = conn.data_to_send()
                    while data:
                        n = sock.send(data)
                        data = data[n:]
                        sent += n
            except (BlockingIOError, OSError, h2.exceptions.H2Error):
                pass  # the server stopped reading, or refused more streams
            clients.append(sock)
        self.assert_healthy()
        self.assert_memory_bounded(before)
        for sock in clients:
            sock.close()
        self.assert_healthy()


if __name__ == "__main__":
    unittest.main()
