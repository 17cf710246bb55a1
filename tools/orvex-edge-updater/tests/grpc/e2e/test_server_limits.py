"""The server's bounds seen from the outside, with the test server's short
limits: idle connections and silent peers end, the connection cap makes
room by ending the connection idle the longest, a tight descriptor limit
still leaves room for new callers, over-long header lists are reset, and
plans beyond the cap are refused with RESOURCE_EXHAUSTED."""
import os
import resource
import socket
import tempfile
import time
import unittest

import grpc
import h2.errors

import harness
import orvex_edge_updater_pb2 as pb
from harness import HEALTH_PATH, RUN_UPDATE_PATH, frame

GOAWAY = 7


def health_ok(server):
    with server.channel() as channel:
        return harness.health_stub(channel)(pb.GetHealthRequest(), timeout=30).ok


def raw_frames(data):
    """(type, payload) of the complete frames in `data`."""
    frames = []
    while len(data) >= 9:
        length = int.from_bytes(data[:3], "big")
        if len(data) < 9 + length:
            break
        frames.append((data[3], data[9:9 + length]))
        data = data[9 + length:]
    return frames


def read_until_closed(sock, timeout=60):
    """Everything the server sends until it closes the connection."""
    sock.settimeout(timeout)
    received = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return received
            received += chunk
    except ConnectionResetError:
        return received


def idle_connection(server):
    """A connection that has said its preface and has no stream, with
    everything the server had to say read."""
    client = harness.RawClient(server.port)
    client.sock.settimeout(0.2)
    try:
        while not client.closed:
            client.receive_once()
    except socket.timeout:
        pass
    return client


class IdleAndSilentPeers(unittest.TestCase):
    def test_an_idle_connection_gets_goaway_then_is_closed(self):
        with harness.Server(os.environ["ORVEX_TEST_SERVER"], args=["--idle-limit-ms=300"]) as server:
            client = harness.RawClient(server.port)
            received = read_until_closed(client.sock)
            client.close()
            goaways = [payload for kind, payload in raw_frames(received) if kind == GOAWAY]
            self.assertEqual(len(goaways), 1, received)
            self.assertEqual(int.from_bytes(goaways[0][4:8], "big"), 0)  # NO_ERROR
            self.assertTrue(health_ok(server))

    def test_a_connection_in_use_is_not_idle(self):
        with harness.Server(os.environ["ORVEX_TEST_SERVER"], args=["--idle-limit-ms=300"]) as server:
            client = harness.RawClient(server.port)
            stream = client.request(RUN_UPDATE_PATH, b"\x00\x00\x00\x00", end=False)
            time.sleep(1)
            # The open stream kept the connection; ending it is answered.
            client.send_body(stream, b"", end=True)
            response = client.wait(stream)
            self.assertEqual(response.header("grpc-status"), "13")  # "Unexpected EOF decoding stream."
            client.close()

    def test_a_peer_that_never_sends_its_preface_is_dropped(self):
        with harness.Server(os.environ["ORVEX_TEST_SERVER"], args=["--handshake-limit-ms=300"]) as server:
            silent = harness.connect(server.port)
            half = harness.connect(server.port)
            half.sendall(b"PRI * HTTP/2.0\r\n")
            for sock in (silent, half):
                received = read_until_closed(sock)
                self.assertNotIn(GOAWAY, [kind for kind, _ in raw_frames(received)])
                sock.close()
            self.assertTrue(health_ok(server))


    @harness.needs(os.environ.get("ORVEX_TEST_CA_DIR"), "needs the test CA")
    def test_a_tls_handshake_not_finished_in_time_ends(self):
        with harness.Server(os.environ["ORVEX_TEST_SERVER"], args=["--handshake-limit-ms=300"],
                            env=harness.tls_server_env()) as server:
            silent = harness.connect(server.port, tls=False)
            self.assertEqual(read_until_closed(silent), b"")
            silent.close()
            with harness.secure_channel(server.address) as channel:
                self.assertTrue(harness.health_stub(channel)(pb.GetHealthRequest(), timeout=30).ok)


class ConnectionCap(unittest.TestCase):
    def test_at_the_cap_the_longest_idle_connection_makes_room(self):
        with harness.Server(os.environ["ORVEX_TEST_SERVER"], args=["--max-connections=4"]) as server:
            idle = []
            for _ in range(4):
                idle.append(idle_connection(server))
                time.sleep(0.05)  # a clear order of age
            self.assertTrue(health_ok(server))
            # The oldest was told GOAWAY and closed; the others stay.
            received = read_until_closed(idle[0].sock)
            self.assertIn(GOAWAY, [kind for kind, _ in raw_frames(received)])
            for client in idle[1:]:
                client.sock.settimeout(0.2)
                with self.assertRaises(socket.timeout):
                    client.sock.recv(1)
            for client in idle:
                client.close()

    def test_when_every_connection_is_busy_a_new_one_is_refused_until_one_ends(self):
        with harness.Server(os.environ["ORVEX_TEST_SERVER"], args=["--max-connections=3"]) as server:
            busy = []
            for _ in range(3):
                client = harness.RawClient(server.port)
                client.request(RUN_UPDATE_PATH, b"\x00\x00\x00\x00\x10", end=False)
                client.receive_once()  # the server's SETTINGS: the stream is open by now
                busy.append(client)
            time.sleep(0.2)
            with server.channel() as channel:
                with self.assertRaises(grpc.RpcError) as caught:
                    harness.health_stub(channel)(pb.GetHealthRequest(), timeout=5)
                self.assertEqual(caught.exception.code(), grpc.StatusCode.UNAVAILABLE)
            busy.pop().close()
            harness.wait_until(lambda: self._health_answers(server), what="a free place")
            for client in busy:
                client.close()

    @staticmethod
    def _health_answers(server):
        try:
            return health_ok(server)
        except grpc.RpcError:
            return False


class DescriptorLimit(unittest.TestCase):
    def test_soft_limit_raised_and_new_callers_served_past_it(self):
        # The real server, with a soft limit of 64 descriptors (hard 128):
        # 150 connections that send nothing do not keep health calls out.
        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 128))

        with harness.Server(os.environ["ORVEX_SERVER"], preexec_fn=limit) as server:
            with open(f"/proc/{server.process.pid}/limits") as limits:
                line = next(l for l in limits if l.startswith("Max open files"))
            self.assertEqual(line.split()[3:5], ["128", "128"])
            silent = [harness.connect(server.port, tls=False) for _ in range(150)]
            self.assertTrue(health_ok(server))
            for sock in silent:
                sock.close()
            self.assertTrue(server.alive())


class HeaderLists(unittest.TestCase):
    def setUp(self):
        self.server = harness.Server(os.environ["ORVEX_SERVER"])

    def tearDown(self):
        self.server.stop()

    def test_metadata_within_the_limit_is_served(self):
        with self.server.channel() as channel:
            response = harness.health_stub(channel)(pb.GetHealthRequest(), timeout=30,
                                                    metadata=[("x-meta", "m" * 8000)])
        self.assertTrue(response.ok)

    def test_a_header_list_past_the_limit_is_reset_and_the_connection_goes_on(self):
        client = harness.RawClient(self.server.port)
        big = client.request(HEALTH_PATH, frame(b""), extra_headers=[("x-big", "b" * 20000)])
        self.assertEqual(client.wait(big).reset, h2.errors.ErrorCodes.ENHANCE_YOUR_CALM)
        small = client.request(HEALTH_PATH, frame(b""))
        self.assertEqual(client.wait(small).trailer("grpc-status"), "0")
        client.close()


class PlanCap(unittest.TestCase):
    def test_plans_beyond_the_cap_are_refused_until_one_ends(self):
        with tempfile.TemporaryDirectory() as tmp:
            gate = os.path.join(tmp, "gate")
            with harness.Server(os.environ["ORVEX_TEST_SERVER"], args=["--max-updates=2"],
                                env={"ORVEX_TEST_UPDATE_GATE": gate}) as server:
                with server.channel() as channel:
                    run_update = harness.run_update_stub(channel)
                    request = pb.RunUpdateRequest(binary="chart-server", confirm_token="PROCEED")
                    held = [run_update(request) for _ in range(2)]
                    for stream in held:
                        self.assertEqual(next(stream).kind, 1)  # started, waiting at the gate
                    with self.assertRaises(grpc.RpcError) as caught:
                        list(run_update(request))
                    self.assertEqual(caught.exception.code(), grpc.StatusCode.RESOURCE_EXHAUSTED)
                    self.assertEqual(caught.exception.details(), "too many updates in progress")
                    # A refusal for a bad request still says what is wrong.
                    with self.assertRaises(grpc.RpcError) as caught:
                        list(run_update(pb.RunUpdateRequest(binary="chart-server", confirm_token="no")))
                    self.assertEqual(caught.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)
                    open(gate, "w").close()
                    for stream in held:
                        self.assertTrue(list(stream)[-1].success)
                    self.assertTrue(list(run_update(request))[-1].success)


if __name__ == "__main__":
    unittest.main()
