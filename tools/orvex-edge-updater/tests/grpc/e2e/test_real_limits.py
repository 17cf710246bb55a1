"""The real server's time limits as they are, not shortened as the other
suites have them: a minute for a stalled request and an idle connection,
10 s for a peer's preface."""
import os
import time
import unittest

import h2.errors

import harness
from harness import HEALTH_PATH, RUN_UPDATE_PATH, frame

REAL_STALL_LIMIT_S = 60
REAL_IDLE_LIMIT_S = 60
REAL_HANDSHAKE_LIMIT_S = 10
ANNOUNCED = 4 * 1024 * 1024


class RealLimits(unittest.TestCase):
    """The real server's time limits, in one minute: a peer silent from the
    start is dropped after 10 s, a stalled request is cancelled and an idle
    connection sent GOAWAY after a minute; other calls are answered
    meanwhile."""

    def test_silent_peer_stalled_request_and_idle_connection(self):
        with harness.Server(os.environ["ORVEX_SERVER"]) as server:
            started = time.monotonic()
            silent = harness.connect(server.port)
            idle = harness.RawClient(server.port)
            client = harness.RawClient(server.port)
            client.sock.settimeout(REAL_STALL_LIMIT_S * 2)
            stream = client.request(RUN_UPDATE_PATH, b"\x00" + ANNOUNCED.to_bytes(4, "big") + b"x" * 1000, end=False)
            other = harness.RawClient(server.port)
            self.assertEqual(other.wait(other.request(HEALTH_PATH, frame(b""))).trailer("grpc-status"), "0")
            other.close()

            silent.settimeout(REAL_STALL_LIMIT_S)
            while silent.recv(65536):  # the server's SETTINGS, then the end
                pass
            silent_for = time.monotonic() - started
            silent.close()
            response = client.wait(stream)
            stalled_for = time.monotonic() - started
            client.close()
            idle.sock.settimeout(REAL_STALL_LIMIT_S)
            while not idle.closed:
                idle.receive_once()
            idle_for = time.monotonic() - started
            idle.close()
        self.assertEqual(response.reset, h2.errors.ErrorCodes.CANCEL)
        # Not earlier than the limits (they are looked at once a second).
        self.assertGreaterEqual(silent_for, REAL_HANDSHAKE_LIMIT_S - 1)
        self.assertGreaterEqual(stalled_for, REAL_STALL_LIMIT_S - 1)
        self.assertGreaterEqual(idle_for, REAL_IDLE_LIMIT_S - 1)


if __name__ == "__main__":
    unittest.main()
