"""The wire contract seen through raw HTTP/2 frames: routing, the request
rules and their refusals, headers versus trailers, exact encodings."""
import os
import unittest

import harness
from harness import HEALTH_PATH, RUN_UPDATE_PATH, frame, messages
import orvex_edge_updater_pb2 as pb

# The version comes from the build that made the server.
VERSION = os.environ["ORVEX_VERSION"].encode()
HEALTH_BYTES = b"\x08\x01\x12\x17orvex-edge-updater gRPC\x1a" + bytes([len(VERSION)]) + VERSION


def varint(value):
    out = b""
    while value >= 0x80:
        out += bytes([(value & 0x7F) | 0x80])
        value >>= 7
    return out + bytes([value])


def text_field(number, value: bytes):
    return varint(number << 3 | 2) + varint(len(value)) + value


class Wire(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server(os.environ["ORVEX_SERVER"])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.client = harness.RawClient(self.server.port)

    def tearDown(self):
        self.client.close()

    def call(self, path, body=b"", end=True, extra_headers=()):
        return self.client.wait(self.client.request(path, body, end, extra_headers))

    def assert_trailers_only(self, response, status, message=None):
        self.assertEqual(response.header(":status"), "200")
        self.assertEqual(response.header_frames, 1)
        self.assertIsNone(response.trailers)
        self.assertEqual(response.data, b"")
        self.assertTrue(response.ended)
        self.assertEqual(response.header("grpc-status"), str(status))
        self.assertEqual(response.header("grpc-message"), message)
        self.assertEqual(response.header("content-type"), "application/grpc")

    def test_health_headers_message_trailers(self):
        for path in (HEALTH_PATH, HEALTH_PATH + "?x=1&y", HEALTH_PATH + "?"):
            response = self.call(path, frame(b""))
            self.assertEqual(response.headers, [(":status", "200"), ("content-type", "application/grpc")], path)
            self.assertEqual(response.data, b"\x00\x00\x00\x00\x22" + HEALTH_BYTES, path)
            self.assertEqual(len(HEALTH_BYTES), 34)
            self.assertEqual(response.trailers, [("grpc-status", "0")], path)

    def test_health_request_with_unknown_fields_is_answered(self):
        bodies = [b"\x08\x01", text_field(1, b"\xff") + b"\x1d1234", b"\x23\x08\x01\x24"]
        for body in bodies:
            response = self.call(HEALTH_PATH, frame(body))
            self.assertEqual(messages(response.data), [HEALTH_BYTES], body)

    def test_unimplemented_answer_exactly(self):
        paths = ["/orvex_edge_updater.OrvexEdgeUpdater/gethealth", "/orvex_edge_updater.OrvexEdgeUpdater/GETHEALTH",
                 "/orvex_edge_updater.OrvexEdgeUpdater/", "/orvex_edge_updater.OrvexEdgeUpdater/GetHealth/",
                 "/orvex_edge_updater.orvexedgeupdater/GetHealth", "/grpc.health.v1.Health/Check", "/",
                 "/orvex_edge_updater.OrvexEdgeUpdater/RunUpdate%20", "/x?/orvex_edge_updater.OrvexEdgeUpdater/GetHealth"]
        for path in paths:
            response = self.call(path, frame(b""))
            self.assertEqual(response.headers, [(":status", "200"), ("grpc-status", "12"),
                                                ("content-type", "application/grpc")], path)
            self.assertEqual(response.data, b"", path)
            self.assertIsNone(response.trailers, path)

    def test_unimplemented_does_not_read_the_body(self):
        # A body that would be refused if it were read, left open.
        stream = self.client.request("/other.Service/Method", frame(b"", flag=1), end=False)
        response = self.client.wait(stream)
        self.assertEqual(response.header("grpc-status"), "12")
        self.assertIsNone(response.header("grpc-message"))

    def test_compression_refused_identity_accepted(self):
        for value in ("gzip", "deflate", "Identity", "identity, gzip"):
            response = self.call(HEALTH_PATH, frame(b""), extra_headers=[("grpc-encoding", value)])
            self.assert_trailers_only(response, 12, f"Content is compressed with `{value}` which isn't supported")
            self.assertEqual(response.header("grpc-accept-encoding"), "identity")
        for value in (b"identity", b"gzip\x80", b"\xc3\xa9"):
            response = self.call(HEALTH_PATH, frame(b""), extra_headers=[(b"grpc-encoding", value)])
            self.assertEqual(messages(response.data), [HEALTH_BYTES], value)

    def test_request_body_refusals(self):
        cases = [
            ("compressed flag", frame(b"", flag=1), 13,
             "protocol error: received message with compressed-flag but no grpc-encoding was specified"),
            ("other flag", frame(b"", flag=7), 13,
             "protocol error: received message with invalid compression flag: 7 (valid flags are 0 and 1)"),
            ("no message", b"", 13, "Missing request message."),
            ("partial prefix", b"\x00\x00", 13, "Unexpected EOF decoding stream."),
            ("partial message", b"\x00\x00\x00\x00\x05abc", 13, "Unexpected EOF decoding stream."),
            ("oversize", b"\x00\x00\x40\x00\x01", 11,
             "Error, message length too large: found 4194305 bytes, the limit is: 4194304 bytes"),
        ]
        for path in (HEALTH_PATH, RUN_UPDATE_PATH):
            for name, body, status, message in cases:
                with self.subTest(name=name, path=path):
                    self.assert_trailers_only(self.call(path, body), status, message)

    def test_headers_only_request_is_missing_its_message(self):
        stream = self.client.request(HEALTH_PATH, None, end=True)
        self.assert_trailers_only(self.client.wait(stream), 13, "Missing request message.")

    def test_oversize_refused_from_prefix_alone(self):
        # The body stays open: the answer cannot wait for the 4 MiB.
        stream = self.client.request(RUN_UPDATE_PATH, b"\x00\xff\xff\xff\xff", end=False)
        response = self.client.wait(stream)
        self.assert_trailers_only(response, 11,
                                  "Error, message length too large: found 4294967295 bytes, the limit is: 4194304 bytes")

    def test_message_of_exactly_the_limit_is_accepted(self):
        body = text_field(9, b"z" * 4194299)  # an unknown field filling the whole message
        self.assertEqual(len(body), 4194304)
        response = self.call(HEALTH_PATH, frame(body))
        self.assertEqual(messages(response.data), [HEALTH_BYTES])

    def test_decode_failures(self):
        cases = [
            (text_field(2, b"\xff"),
             "failed to decode Protobuf message: RunUpdateRequest.base_url: invalid string value: data is not UTF-8 encoded"),
            (b"\x18\x01",
             "failed to decode Protobuf message: RunUpdateRequest.confirm_token: invalid wire type: Varint (expected LengthDelimited)"),
            (b"\x02\x00", "failed to decode Protobuf message: invalid tag value: 0"),
            (b"\x0f", "failed to decode Protobuf message: invalid wire type value: 7"),
            (b"\x80", "failed to decode Protobuf message: invalid varint"),
        ]
        for body, message in cases:
            self.assert_trailers_only(self.call(RUN_UPDATE_PATH, frame(body)), 13, message)
        self.assert_trailers_only(self.call(HEALTH_PATH, frame(b"\x22\x05ab")), 13,
                                  "failed to decode Protobuf message: buffer underflow")

    def test_handler_refusals_and_percent_encoded_message(self):
        cases = [
            (b"", "Confirm token required: PROCEED"),
            (text_field(1, b"all") + text_field(3, b"PROCEED ") + text_field(3, b"proceed"),
             "Confirm token required: PROCEED"),
            (text_field(3, b"PROCEED"), "binary is required (one name, comma-separated names, or `all`)"),
            (text_field(1, b" , ") + text_field(3, b"PROCEED"), "No binaries to update: use --all or --binary <name>"),
        ]
        for body, message in cases:
            self.assert_trailers_only(self.call(RUN_UPDATE_PATH, frame(body)), 3, message)
        response = self.call(RUN_UPDATE_PATH, frame(text_field(1, "café 100%".encode()) + text_field(3, b"PROCEED")))
        self.assert_trailers_only(response, 3, response.header("grpc-message"))
        self.assertTrue(response.header("grpc-message").startswith("Unsupported binary 'caf%C3%A9 100%25'"),
                        response.header("grpc-message"))

class WireStreams(unittest.TestCase):
    """Accepted RunUpdate streams, from the server with a scripted update step."""

    def call(self, body):
        client = harness.RawClient(self.server.port)
        response = client.wait(client.request(RUN_UPDATE_PATH, body))
        client.close()
        return response

    def setUp(self):
        self.server = harness.Server(os.environ["ORVEX_TEST_SERVER"])

    def tearDown(self):
        self.server.stop()

    def test_accepted_stream_framing(self):
        response = self.call(frame(text_field(1, b"chart-warmer,path-planner") + text_field(3, b"PROCEED")))
        self.assertEqual(response.headers, [(":status", "200"), ("content-type", "application/grpc")])
        self.assertEqual(response.trailers, [("grpc-status", "0")])
        raw = messages(response.data)
        parts = [pb.RunUpdateProgress.FromString(m) for m in raw]
        self.assertEqual([p.kind for p in parts], [1] + [2] * 16 + [3])
        self.assertEqual(raw[0], b"\x08\x01\x32\x17Starting edge update\xe2\x80\xa6")
        # All done: step 0, steps 0 and no binary, so fields 2 to 4 are absent.
        done = b"All 2 targets finished successfully"
        self.assertEqual(raw[-2], b"\x08\x02" + text_field(5, b"all_done") + text_field(6, done) +
                         text_field(7, b"[phase] " + done))

    def test_exit_code_minus_one_is_eleven_bytes_on_the_wire(self):
        with harness.Server(os.environ["ORVEX_TEST_SERVER"], {"ORVEX_TEST_UPDATE_SCRIPT": "throw"}) as server:
            client = harness.RawClient(server.port)
            response = client.wait(client.request(RUN_UPDATE_PATH, frame(text_field(1, b"chart-warmer") +
                                                                          text_field(3, b"PROCEED"))))
            client.close()
        final = messages(response.data)[-1]
        self.assertIn(b"\x48\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", final)
        progress = pb.RunUpdateProgress.FromString(final)
        self.assertEqual((progress.kind, progress.exit_code, progress.success, progress.log), (3, -1, False, ""))
        self.assertEqual(progress.message, "blocking task join: the update worker failed: scripted failure in chart-warmer")
        self.assertEqual(response.trailers, [("grpc-status", "0")])


if __name__ == "__main__":
    unittest.main()
