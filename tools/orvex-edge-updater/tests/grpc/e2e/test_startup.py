"""Server start-up: the address variable, the listening line, and the
reports of a bad address or a port already taken."""
import os
import socket
import subprocess
import unittest

import harness
import orvex_edge_updater_pb2 as pb

ADDRESS_REPORT = ("Error: ORVEX_EDGE_UPDATER_GRPC_ADDR must be a valid host:port (e.g. 0.0.0.0:50054)\n"
                  "\nCaused by:\n    invalid socket address syntax\n")


def start(env_value, unset=False):
    env = {k: v for k, v in os.environb.items() if k != b"ORVEX_EDGE_UPDATER_GRPC_ADDR"}
    if not unset:
        env[b"ORVEX_EDGE_UPDATER_GRPC_ADDR"] = env_value
    return subprocess.Popen(harness.command(os.environ["ORVEX_SERVER"]), env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def first_line_then_stop(process):
    """The listening line; then the server is stopped (or its report read)."""
    line = process.stdout.readline().decode()
    if process.poll() is None:
        try:
            process.wait(timeout=0.5)
        except subprocess.TimeoutExpired:
            process.kill()
    out, err = process.communicate()
    return line, out.decode(), err.decode(), process.returncode


class ListeningLine(unittest.TestCase):
    def test_canonical_forms(self):
        cases = [
            (None, "0.0.0.0:50054"),              # unset: the default
            (b"\xff\xfe", "0.0.0.0:50054"),       # not valid text: the default
            (b"127.0.0.1:0", "127.0.0.1:0"),      # port 0 shown as 0
            (b"[0:0:0:0:0:0:0:0]:0", "[::]:0"),
            (b"[::1]:00", "[::1]:0"),
        ]
        for value, shown in cases:
            with self.subTest(value=value):
                line, _, err, _ = first_line_then_stop(start(value, unset=value is None))
                self.assertEqual(line, harness.LISTENING + shown + "\n", err)

    def test_ipv6_any_serves_on_50054_form(self):
        port = harness.free_port()
        process = start(f"[0:0:0:0:0:0:0:0]:{port:07d}".encode())
        try:
            self.assertEqual(process.stdout.readline().decode(), f"{harness.LISTENING}[::]:{port}\n")
            server = harness.Server.__new__(harness.Server)
            server.process, server.port = process, port
            self.assertTrue(server._wait_until_reachable())
            with server.channel() as channel:
                self.assertTrue(harness.health_stub(channel)(pb.GetHealthRequest(), timeout=30).ok)
        finally:
            process.kill()
            process.communicate()


class AddressErrors(unittest.TestCase):
    def test_rejected_addresses(self):
        for value in (b"localhost:50054", b"", b"010.0.0.1:50054", b"127.0.0.1:65536", b" 127.0.0.1:50054",
                      b"127.0.0.1", b"[::1]:1 ", b"[fe80::1%eth0]:1"):
            with self.subTest(value=value):
                process = start(value)
                out, err = process.communicate(timeout=60)
                self.assertEqual((out.decode(), err.decode(), process.returncode), ("", ADDRESS_REPORT, 1))


class PortTaken(unittest.TestCase):
    def test_line_then_transport_report(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            process = start(f"127.0.0.1:{port}".encode())
            out, err = process.communicate(timeout=60)
        out, err = out.decode(), err.decode()
        self.assertEqual(out, f"{harness.LISTENING}127.0.0.1:{port}\n")
        self.assertEqual(process.returncode, 1)
        self.assertTrue(err.startswith("Error: transport error\n\nCaused by:\n"), err)
        self.assertIn("the server listener could not be created", err)
        self.assertIn("Address already in use", err)


if __name__ == "__main__":
    unittest.main()
