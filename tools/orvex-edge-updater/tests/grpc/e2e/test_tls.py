"""Who may call: TLS, client certificates and the bearer token, through real
clients (grpcio, Python's ssl with h2), and the start-up reports of each
wrong setting."""
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import unittest

import grpc

import harness
import orvex_edge_updater_pb2 as pb
from harness import GET_STATUS_PATH, HEALTH_PATH, RUN_UPDATE_PATH, frame, messages

TOKEN = "s3cret-token_with.symbols~"
UNAUTHENTICATED_MESSAGE = "RunUpdate requires a valid bearer token"
STATUS_UNAUTHENTICATED_MESSAGE = "GetStatus requires a valid bearer token"


def token_file(directory, text, mode=0o600):
    path = os.path.join(directory, "token")
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def update_request():
    return pb.RunUpdateRequest(binary="chart-server", confirm_token="PROCEED")


def run_update(channel, metadata=None):
    """The items of one RunUpdate call, or the RpcError that ended it."""
    try:
        return list(harness.run_update_stub(channel)(update_request(), metadata=metadata, timeout=60))
    except grpc.RpcError as error:
        return error


def health(channel):
    return harness.health_stub(channel)(pb.GetHealthRequest(), timeout=30)


def handshake(port, context):
    """A TLS handshake with `context`; the agreed protocol, or the error."""
    with socket.create_connection(("127.0.0.1", port)) as raw:
        raw.settimeout(30)
        try:
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                protocol = tls.selected_alpn_protocol()
                # With TLS 1.3 a refused client certificate shows only on
                # the first read.
                tls.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
                tls.recv(1)
                return protocol
        except (ssl.SSLError, ConnectionResetError) as error:
            return error


class ServerTest(unittest.TestCase):
    """One scripted server per class, with `ENV` on top of TLS (when `TLS`)."""
    TLS = True
    ENV = {}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.record = os.path.join(cls.tmp, "record")
        env = dict(harness.tls_server_env()) if cls.TLS else {}
        env.update(cls.env(cls.tmp))
        env["ORVEX_TEST_UPDATE_RECORD"] = cls.record
        cls.audit_record = os.path.join(cls.tmp, "audit")
        env["ORVEX_TEST_AUDIT_RECORD"] = cls.audit_record
        cls.server = harness.Server(os.environ["ORVEX_TEST_SERVER"], env)

    @classmethod
    def env(cls, tmp):
        return dict(cls.ENV)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp)

    def channel(self, **kwargs):
        if self.TLS:
            return harness.secure_channel(self.server.address, **kwargs)
        return grpc.insecure_channel(self.server.address)

    def audit_callers(self):
        if not os.path.exists(self.audit_record):
            return []
        with open(self.audit_record) as f:
            return f.read().splitlines()

    def updates_run(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return f.read().split()


class Tls(ServerTest):
    def test_listening_line_shows_https(self):
        self.assertEqual(self.server.listening_line,
                         f"orvex-edge-updater gRPC listening on https://{self.server.address}\n")

    def test_health_and_update_over_tls(self):
        with self.channel(client=None) as channel:
            self.assertTrue(health(channel).ok)
            items = run_update(channel)
        self.assertIsInstance(items, list)
        self.assertEqual((items[-1].kind, items[-1].success), (3, True))
        self.assertIn("chart-server", self.updates_run())

    def test_alpn_must_agree_on_h2(self):
        cases = [
            (("h2",), "h2"),
            (("http/1.1", "h2"), "h2"),
            (("http/1.1",), None),      # refused: no h2
            ((), None),                 # refused: no ALPN at all
            (("h2c", "spdy/3"), None),
        ]
        for alpn, agreed in cases:
            with self.subTest(alpn=alpn):
                result = handshake(self.server.port, harness.tls_client_context(alpn=alpn, client=None))
                if agreed:
                    self.assertEqual(result, agreed)
                else:
                    self.assertIsInstance(result, ssl.SSLError)
        self.assertTrue(self.server.alive())

    def test_old_protocol_versions_are_refused(self):
        context = harness.tls_client_context(client=None)
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
        context.set_ciphers("ALL:@SECLEVEL=0")
        self.assertIsInstance(handshake(self.server.port, context), ssl.SSLError)
        context = harness.tls_client_context(client=None)
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        self.assertEqual(handshake(self.server.port, context), "h2")

    def test_cleartext_clients_never_reach_grpc(self):
        # A prior-knowledge HTTP/2 client: its preface is no TLS record.
        sock = harness.connect(self.server.port, tls=False)
        sock.settimeout(30)
        sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
        received = b""
        try:
            while chunk := sock.recv(65536):
                received += chunk
        except ConnectionResetError:
            pass
        sock.close()
        # At most a TLS alert (content type 21), never an HTTP/2 frame.
        self.assertTrue(received == b"" or received[0] == 21, received[:16])
        with grpc.insecure_channel(self.server.address) as channel:
            with self.assertRaises(grpc.RpcError) as caught:
                health(channel)
            self.assertEqual(caught.exception.code(), grpc.StatusCode.UNAVAILABLE)
        with self.channel() as channel:
            self.assertTrue(health(channel).ok)

    def test_stalled_handshakes_end_and_disturb_no_one(self):
        silent = harness.connect(self.server.port, tls=False)
        half = harness.connect(self.server.port, tls=False)
        # A record header promising 512 bytes of ClientHello, then 3 of them.
        half.sendall(b"\x16\x03\x01\x02\x00" + b"\x01\x00\x01")
        # Other connections go on meanwhile.
        with self.channel() as channel:
            self.assertTrue(health(channel).ok)
        for sock in (silent, half):
            sock.settimeout(60)
            try:
                self.assertEqual(sock.recv(1), b"")
            except ConnectionResetError:
                pass
            sock.close()
        with self.channel() as channel:
            self.assertTrue(health(channel).ok)


class MutualTls(ServerTest):
    ENV = {"ORVEX_EDGE_UPDATER_TLS_CLIENT_CA": harness.ca_file("ca.pem")}

    def test_client_certificates(self):
        cases = [
            ("client", True),
            (None, False),             # no certificate
            ("other-client", False),   # from an unrelated CA
        ]
        for client, admitted in cases:
            with self.subTest(client=client):
                with self.channel(client=client) as channel:
                    if admitted:
                        self.assertTrue(health(channel).ok)
                        self.assertIsInstance(run_update(channel), list)
                        # The plan's record names the peer and its certificate.
                        caller = self.audit_callers()[-1]
                        self.assertRegex(caller, r"^127\.0\.0\.1:\d+, certificate .*CN=")
                    else:
                        with self.assertRaises(grpc.RpcError) as caught:
                            health(channel)
                        self.assertEqual(caught.exception.code(), grpc.StatusCode.UNAVAILABLE)
                # The handshake itself fails, before any HTTP/2.
                result = handshake(self.server.port, harness.tls_client_context(client=client))
                if admitted:
                    self.assertEqual(result, "h2")
                else:
                    self.assertIsInstance(result, (ssl.SSLError, ConnectionResetError))
        self.assertTrue(self.server.alive())


class TokenChecks:
    """The bearer token, with or without TLS (mixed into the two classes
    below)."""

    @classmethod
    def env(cls, tmp):
        os.makedirs(os.path.join(tmp, "bin"))
        with open(os.path.join(tmp, "bin", "chart-warmer"), "wb") as f:
            f.write(b"abc")
        return {"ORVEX_EDGE_UPDATER_TOKEN_FILE": token_file(tmp, f"  {TOKEN}\t\r\nsecond line ignored\n"),
                "HALVORKIN_BIN_DIR": os.path.join(tmp, "bin"),
                "ORVEX_EDGE_UPDATER_STATE_DIR": os.path.join(tmp, "state")}

    def test_token_guards_get_status_too(self):
        cases = [
            (None, False),
            ([("authorization", f"Bearer {TOKEN}x")], False),
            ([("authorization", f"Bearer {TOKEN}")], True),
        ]
        with self.channel() as channel:
            for metadata, admitted in cases:
                with self.subTest(metadata=metadata):
                    try:
                        result = harness.get_status_stub(channel)(pb.GetStatusRequest(), metadata=metadata,
                                                                  timeout=60)
                    except grpc.RpcError as error:
                        result = error
                    if admitted:
                        self.assertIsInstance(result, pb.GetStatusResponse)
                        by_name = {b.name: b for b in result.binaries}
                        self.assertTrue(by_name["chart-warmer"].installed)
                        self.assertEqual(by_name["chart-warmer"].sha256,
                                         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
                        self.assertFalse(by_name["chart-server"].installed)
                    else:
                        self.assertIsInstance(result, grpc.RpcError)
                        self.assertEqual((result.code(), result.details()),
                                         (grpc.StatusCode.UNAUTHENTICATED, STATUS_UNAUTHENTICATED_MESSAGE))
        # Checked before the request message, as for RunUpdate.
        client = harness.RawClient(self.server.port, tls=self.TLS)
        response = client.wait(client.request(GET_STATUS_PATH, frame(b"\xff\xff\xff")))
        client.close()
        self.assertEqual(response.header("grpc-status"), "16")
        self.assertEqual(response.header("grpc-message"), STATUS_UNAUTHENTICATED_MESSAGE)

    def test_token_guards_run_update_only(self):
        cases = [
            (None, False),
            ([("authorization", f"Bearer {TOKEN}x")], False),
            ([("authorization", f"Bearer {TOKEN[:-1]}")], False),
            ([("authorization", TOKEN)], False),
            ([("authorization", f"Basic {TOKEN}")], False),
            ([("authorization", f"Bearer  {TOKEN}")], False),
            ([("authorization", "Bearer")], False),
            ([("authorization", f"Bearer {TOKEN}")], True),
            ([("authorization", f"bearer {TOKEN}")], True),   # the scheme is case-insensitive
        ]
        with self.channel() as channel:
            for metadata, admitted in cases:
                with self.subTest(metadata=metadata):
                    before = len(self.updates_run())
                    result = run_update(channel, metadata)
                    if admitted:
                        self.assertIsInstance(result, list)
                        self.assertEqual((result[-1].kind, result[-1].success), (3, True))
                        self.assertEqual(len(self.updates_run()), before + 1)
                        self.assertRegex(self.audit_callers()[-1], r"^127\.0\.0\.1:\d+, token$")
                    else:
                        self.assertIsInstance(result, grpc.RpcError)
                        self.assertEqual((result.code(), result.details()),
                                         (grpc.StatusCode.UNAUTHENTICATED, UNAUTHENTICATED_MESSAGE))
                        self.assertEqual(len(self.updates_run()), before, "no plan runs")
            # Health probes need no token.
            self.assertTrue(health(channel).ok)

    def test_token_is_checked_before_the_request_message(self):
        # An undecodable message without a token: refused for the token, not
        # for the message, and as trailers only.
        client = harness.RawClient(self.server.port, tls=self.TLS)
        response = client.wait(client.request(RUN_UPDATE_PATH, frame(b"\xff\xff\xff")))
        client.close()
        self.assertEqual(response.header("grpc-status"), "16")
        self.assertEqual(response.header("grpc-message"), UNAUTHENTICATED_MESSAGE)
        self.assertEqual((response.trailers, messages(response.data)), (None, []))


class TokenOverTls(TokenChecks, ServerTest):
    pass


class TokenInCleartext(TokenChecks, ServerTest):
    TLS = False


def start(env):
    """Runs the real server with `env` added and none of the access settings
    inherited; its output and status once it ends (or it is killed)."""
    full = {k: v for k, v in os.environ.items() if not k.startswith("ORVEX_EDGE_UPDATER_")}
    full["ORVEX_EDGE_UPDATER_GRPC_ADDR"] = f"127.0.0.1:{harness.free_port()}"
    full.update(env)
    process = subprocess.Popen(harness.command(os.environ["ORVEX_SERVER"]), env=full, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    try:
        out, err = process.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
    return out.decode(), err.decode(), process.returncode


class StartupErrors(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def file(self, name, content, mode=0o600):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(content)
        os.chmod(path, mode)
        return path

    def test_each_wrong_setting_is_reported(self):
        cert, key, ca = harness.ca_file("server.pem"), harness.ca_file("server.key"), harness.ca_file("ca.pem")
        other_key = harness.ca_file("other-client.key")
        missing = os.path.join(self.tmp, "missing.pem")
        garbage = self.file("garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64 !!\n-----END CERTIFICATE-----\n")
        text = self.file("text.pem", "hello\n")
        TLS_CERT, TLS_KEY = "ORVEX_EDGE_UPDATER_TLS_CERT", "ORVEX_EDGE_UPDATER_TLS_KEY"
        CLIENT_CA, TOKEN_FILE = "ORVEX_EDGE_UPDATER_TLS_CLIENT_CA", "ORVEX_EDGE_UPDATER_TOKEN_FILE"
        together = f"{TLS_CERT} and {TLS_KEY} must be set together"
        cases = [
            # (settings, report's first line, words from its causes)
            ({TLS_CERT: cert}, together, f"{TLS_KEY} is not set"),
            ({TLS_KEY: key}, together, f"{TLS_CERT} is not set"),
            ({TLS_CERT: missing, TLS_KEY: key}, f"{TLS_CERT} is not usable", f"cannot read {missing}"),
            ({TLS_CERT: cert, TLS_KEY: self.tmp}, f"{TLS_KEY} is not usable", "not a regular file"),
            ({TLS_CERT: garbage, TLS_KEY: key}, f"TLS cannot be set up from {garbage} and {key}",
             "the certificate is not usable"),
            ({TLS_CERT: cert, TLS_KEY: text}, f"TLS cannot be set up from {cert} and {text}",
             "the private key is not usable"),
            ({TLS_CERT: cert, TLS_KEY: other_key}, f"TLS cannot be set up from {cert} and {other_key}",
             "the private key does not match the certificate"),
            ({TLS_CERT: cert, TLS_KEY: key, CLIENT_CA: text}, f"TLS cannot be set up from {cert} and {key} "
             f"with client CA {text}", "the client CA is not usable"),
            ({TLS_CERT: cert, TLS_KEY: key, CLIENT_CA: missing}, f"{CLIENT_CA} is not usable",
             f"cannot read {missing}"),
            ({CLIENT_CA: ca}, "client certificates need TLS", f"{CLIENT_CA} is set without {TLS_CERT} and {TLS_KEY}"),
            ({TOKEN_FILE: self.file("empty", "")}, f"{TOKEN_FILE} is not usable", "is empty"),
            ({TOKEN_FILE: self.file("blank", "  \t\nsecond\n")}, f"{TOKEN_FILE} is not usable", "is empty"),
            ({TOKEN_FILE: missing}, f"{TOKEN_FILE} is not usable", f"cannot read {missing}"),
            ({TOKEN_FILE: self.file("shared", "t\n", 0o644)}, f"{TOKEN_FILE} is not usable",
             "accessible to other users"),
            ({TOKEN_FILE: self.file("writable", "t\n", 0o602)}, f"{TOKEN_FILE} is not usable",
             "accessible to other users"),
            ({TOKEN_FILE: self.file("control", "a\x01b\n")}, f"{TOKEN_FILE} is not usable", "printable ASCII"),
        ]
        for env, first, cause in cases:
            with self.subTest(env=env):
                out, err, status = start(env)
                self.assertEqual((out, status), ("", 1), err)
                self.assertTrue(err.startswith(f"Error: {first}\n\nCaused by:\n"), err)
                self.assertIn(cause, err.split("Caused by:", 1)[1])

    def test_empty_values_count_as_unset(self):
        process = subprocess.Popen(
            harness.command(os.environ["ORVEX_SERVER"]), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=dict(os.environ, ORVEX_EDGE_UPDATER_GRPC_ADDR="127.0.0.1:0", ORVEX_EDGE_UPDATER_TLS_CERT="",
                     ORVEX_EDGE_UPDATER_TLS_KEY="", ORVEX_EDGE_UPDATER_TLS_CLIENT_CA="",
                     ORVEX_EDGE_UPDATER_TOKEN_FILE=""))
        try:
            self.assertEqual(process.stdout.readline().decode(), harness.LISTENING + "127.0.0.1:0\n")
        finally:
            process.kill()
            process.communicate()


if __name__ == "__main__":
    unittest.main()
