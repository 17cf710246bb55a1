"""The example HMI client against the real server (and, for the options of
authenticated calls, a small grpcio stand-in that shows what arrives).

Paths come from the environment CTest sets:
  ORVEX_SERVER        the orvex-edge-updater executable (built to trust the test CA)
  ORVEX_TEST_SERVER   the same server with a scripted update step
  ORVEX_TEST_SUPPORT  tests/support (firmware_server.py, fake-timeout)
  ORVEX_TEST_CA_DIR   the test CA (ca.pem, ca.key, server.pem, server.key,
                      client.pem, client.key)
  HMI_CLIENT_STUB_DIR where the client caches its generated stubs
"""
import hashlib
import json
import os
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
from concurrent import futures

import grpc

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "hmi_client.py")
CA_DIR = os.environ.get("ORVEX_TEST_CA_DIR", "")
SUPPORT = os.environ.get("ORVEX_TEST_SUPPORT", "")
LISTENING = "orvex-edge-updater gRPC listening on http://"
# The events of a binary without a systemd unit.
PHASES_WITHOUT_UNIT = ["start", "download", "stage", "install", "install", "done_target"]

sys.path.insert(0, HERE)
import hmi_client  # noqa: E402  (the exit-status table)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_client(*args):
    done = subprocess.run([sys.executable, CLIENT, *args], capture_output=True, text=True, timeout=300)
    return done.returncode, done.stdout, done.stderr


def emulated(executable):
    """The command that runs `executable`: through the emulator in a cross
    build (ORVEX_EMULATOR, e.g. qemu-aarch64-static), directly otherwise."""
    return shlex.split(os.environ.get("ORVEX_EMULATOR", "")) + [executable]


class Server:
    """The program in server mode on a free loopback port."""

    def __init__(self, executable, env):
        for _ in range(5):
            self.address = f"127.0.0.1:{free_port()}"
            full_env = dict(os.environ, **env, ORVEX_EDGE_UPDATER_GRPC_ADDR=self.address)
            self.process = subprocess.Popen(emulated(executable), env=full_env, stdout=subprocess.PIPE,
                                            stderr=subprocess.DEVNULL)
            line = self.process.stdout.readline().decode()
            if line.startswith((LISTENING, LISTENING.replace("http:", "https:"))) and self.reachable():
                return
            self.stop()
        raise AssertionError("server did not start")

    def reachable(self):
        host, port = self.address.split(":")
        while self.process.poll() is None:
            try:
                socket.create_connection((host, int(port)), timeout=1).close()
                return True
            except OSError:
                pass
        return False

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdout.close()


class AgainstTheRealServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        objects = os.path.join(cls.dir, "objects")
        tools = os.path.join(cls.dir, "tools")
        os.makedirs(objects)
        os.makedirs(tools)
        for name in ("chart-server", "path-planner"):
            shutil.copy("/bin/true", os.path.join(objects, name + "-latest.firmware"))
        shutil.copy(os.path.join(SUPPORT, "fake-timeout"), os.path.join(tools, "timeout"))
        cls.systemctl_log = os.path.join(cls.dir, "systemctl.log")
        cls.firmware = subprocess.Popen(
            [sys.executable, os.path.join(SUPPORT, "firmware_server.py"), "--dir", objects,
             "--cert", os.path.join(CA_DIR, "server.pem"), "--key", os.path.join(CA_DIR, "server.key")],
            stdout=subprocess.PIPE)
        cls.base_url = f"https://127.0.0.1:{int(cls.firmware.stdout.readline())}/Orvex/"
        cls.server = Server(os.environ["ORVEX_SERVER"], {
            "HALVORKIN_BIN_DIR": os.path.join(cls.dir, "bin"),
            "ORVEX_EDGE_UPDATER_STATE_DIR": os.path.join(cls.dir, "state"),
            "PATH": tools + ":" + os.environ["PATH"],
            "FAKE_TIMEOUT_LOG": cls.systemctl_log,
        })

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.firmware.kill()
        cls.firmware.wait()
        cls.firmware.stdout.close()
        shutil.rmtree(cls.dir)

    def client(self, *args):
        return run_client(*args, "--address", self.server.address)

    def test_health(self):
        self.assertEqual(self.client("health"), (0, "orvex-edge-updater gRPC 0.1.0: ok\n", ""))
        status, out, err = self.client("health", "--json")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(json.loads(out), {"ok": True, "service": "orvex-edge-updater gRPC", "version": "0.1.0"})

    def test_connection_options_before_or_after_the_subcommand(self):
        address = ["--address", self.server.address]
        for args in (address + ["health"], ["health"] + address, address + ["--json", "health"],
                     ["--json"] + address + ["health"], ["--address", "127.0.0.1:1", "health"] + address):
            with self.subTest(args=args):
                status, out, err = run_client(*args)
                self.assertEqual((status, err), (0, ""))
                self.assertIn("orvex-edge-updater gRPC", out)
                self.assertEqual(out.startswith("{"), "--json" in args)

    def test_status_after_an_update(self):
        status, _, err = self.client("update", "chart-server", "--base-url", self.base_url)
        self.assertEqual((status, err), (0, ""))
        status, out, err = self.client("status")
        self.assertEqual((status, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(len(lines), 7, out)
        self.assertTrue(lines[0].startswith("BINARY "), out)
        chart_server = next(line for line in lines if line.startswith("chart-server "))
        self.assertEqual(chart_server.split()[:7],
                         ["chart-server", "yes", str(os.path.getsize("/bin/true")),
                          hashlib.sha256(open("/bin/true", "rb").read()).hexdigest()[:12],
                          "chart-server.service", "active/running", "4242"])
        self.assertIn("succeeded", chart_server)

        status, out, err = run_client("--json", "status", "--address", self.server.address)
        self.assertEqual((status, err), (0, ""))
        answer = json.loads(out)
        names = [b["name"] for b in answer["binaries"]]
        self.assertEqual(names, ["fleet-agent", "orvex-lookup", "orvex-guide-server", "chart-server",
                                 "chart-warmer", "path-planner"])
        by_name = {b["name"]: b for b in answer["binaries"]}
        self.assertEqual(by_name["chart-server"]["last_result"], "succeeded")
        self.assertEqual(by_name["chart-server"]["sha256"],
                         hashlib.sha256(open("/bin/true", "rb").read()).hexdigest())
        self.assertFalse(by_name["chart-warmer"]["installed"])

    def test_update_shows_each_message_then_the_result_and_the_log(self):
        status, out, err = self.client("update", "chart-server,path-planner", "--base-url", self.base_url, "--log")
        self.assertEqual((status, err), (0, ""))
        lines = out.splitlines()
        self.assertEqual(lines[0], "Starting edge update\u2026")
        self.assertEqual(lines[1], "[plan] Planned 2 binary update(s)")
        self.assertEqual(lines[2], "[step] orvex-edge-updater: [1/2] updating 'chart-server' \u2026")
        self.assertEqual(lines[3], f"[phase] Downloading {self.base_url}chart-server-latest.firmware")
        result = lines.index("Update succeeded (exit_code 0): orvex-edge-updater finished successfully")
        self.assertEqual(lines[result - 1], "[phase] All 2 targets finished successfully")
        self.assertEqual(lines[result + 1], "--- log ---")
        log = lines[result + 2:]
        self.assertEqual(log[0], "Planned 2 binary update(s)")
        self.assertEqual(log[-1], "All 2 targets finished successfully")
        # One stream line per log line: every engine event was shown.
        self.assertEqual(len(log), result - 1)
        with open(self.systemctl_log) as f:
            self.assertIn("180 sudo -n systemctl stop chart-server.service\n", f.read())

    def test_json_lines_carry_every_message(self):
        status, out, err = self.client("update", "path-planner", "--base-url", self.base_url, "--json")
        self.assertEqual((status, err), (0, ""))
        messages = [json.loads(line) for line in out.splitlines()]
        self.assertEqual([m["kind"] for m in messages], [1, 2] + [2] * len(PHASES_WITHOUT_UNIT) + [3])
        self.assertEqual([m["phase"] for m in messages[2:-1]], PHASES_WITHOUT_UNIT)
        final = messages[-1]
        self.assertEqual((final["success"], final["exit_code"]), (True, 0))
        self.assertTrue(final["log"].startswith("Planned 1 binary update(s)\n"))

    def test_failed_plan_is_status_1_with_the_error_in_the_result(self):
        url = self.base_url + "status=404/"
        status, out, err = self.client("update", "chart-server", "--base-url", url)
        self.assertEqual((status, err), (1, ""))
        self.assertEqual(out.splitlines()[-1], f"Update FAILED (exit_code 1): HTTP 404 Not Found for "
                                               f"{url}chart-server-latest.firmware")

    def test_calls_that_fail_are_status_3_with_the_grpc_status_on_stderr(self):
        unsupported = ("Unsupported binary 'nope'. Allowed: fleet-agent, orvex-lookup, orvex-guide-server, "
                       "chart-server, chart-warmer, path-planner")
        cases = [
            (["update", "nope", "--address", self.server.address], f"hmi_client: INVALID_ARGUMENT: {unsupported}\n"),
            (["update", " ", "--address", self.server.address],
             "hmi_client: INVALID_ARGUMENT: binary is required (one name, comma-separated names, or `all`)\n"),
            (["health", "--address", f"127.0.0.1:{free_port()}"], "hmi_client: UNAVAILABLE: "),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = run_client(*args)
                self.assertEqual((status, out), (3, ""))
                self.assertTrue(err.startswith(message), err)

    def test_a_token_is_ignored_by_the_cleartext_server(self):
        token = os.path.join(self.dir, "token")
        with open(token, "w") as f:
            f.write("s3cret\n")
        self.assertEqual(self.client("health", "--token-file", token)[0], 0)


class AgainstTheRealServerWithTlsAndToken(unittest.TestCase):
    """The scripted server with mutual TLS and a bearer token: the client's
    options are what it takes to get in."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.token = os.path.join(cls.dir, "token")
        with open(cls.token, "w") as f:
            f.write("hmi-s3cret\n")
        os.chmod(cls.token, 0o600)
        cls.wrong_token = os.path.join(cls.dir, "wrong")
        with open(cls.wrong_token, "w") as f:
            f.write("guess\n")
        ca = os.path.join(CA_DIR, "ca.pem")
        cls.server = Server(os.environ["ORVEX_TEST_SERVER"], {
            "ORVEX_EDGE_UPDATER_TLS_CERT": os.path.join(CA_DIR, "server.pem"),
            "ORVEX_EDGE_UPDATER_TLS_KEY": os.path.join(CA_DIR, "server.key"),
            "ORVEX_EDGE_UPDATER_TLS_CLIENT_CA": ca,
            "ORVEX_EDGE_UPDATER_TOKEN_FILE": cls.token,
        })
        cls.tls = ["--tls-ca", ca, "--tls-cert", os.path.join(CA_DIR, "client.pem"),
                   "--tls-key", os.path.join(CA_DIR, "client.key")]

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.dir)

    def client(self, *args):
        return run_client(*args, "--address", self.server.address)

    def test_health_needs_the_certificate_but_no_token(self):
        self.assertEqual(self.client("health", *self.tls), (0, "orvex-edge-updater gRPC 0.1.0: ok\n", ""))
        status, out, err = self.client("health", "--tls-ca", self.tls[1])
        self.assertEqual((status, out), (3, ""))
        # grpcio logs the refused handshake first.
        self.assertTrue(err.splitlines()[-1].startswith("hmi_client: UNAVAILABLE: "), err)

    def test_update_needs_the_token(self):
        status, out, err = self.client("update", "chart-server", *self.tls, "--token-file", self.token)
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.splitlines()[-1].startswith("Update succeeded (exit_code 0)"), out)
        refusal = "hmi_client: UNAUTHENTICATED: RunUpdate requires a valid bearer token\n"
        for token in ([], ["--token-file", self.wrong_token]):
            with self.subTest(token=token):
                self.assertEqual(self.client("update", "chart-server", *self.tls, *token), (3, "", refusal))


class ExitStatus(unittest.TestCase):
    def test_final_exit_code_decides_the_status(self):
        for exit_code, status in [(0, 0), (1, 1), (-1, 2)]:
            self.assertEqual(hmi_client.exit_status(exit_code), status)
        with self.assertRaises(hmi_client.ClientError):
            hmi_client.exit_status(7)

    def test_a_worker_that_ends_without_a_result_is_status_2(self):
        server = Server(os.environ["ORVEX_TEST_SERVER"], {"ORVEX_TEST_UPDATE_SCRIPT": "throw"})
        try:
            status, out, err = run_client("update", "chart-warmer", "--address", server.address)
        finally:
            server.stop()
        self.assertEqual((status, err), (2, ""))
        self.assertIn("(exit_code -1)", out.splitlines()[-1])


class StandIn:
    """A grpcio server answering GetHealth, recording each call's metadata."""

    def __init__(self, credentials=None):
        self.metadata = []
        pb, _ = hmi_client.load_stubs(hmi_client.DEFAULT_PROTO)

        def get_health(request, context):
            self.metadata.append(dict(context.invocation_metadata()))
            return pb.GetHealthResponse(ok=True, service="stand-in", version="0")

        handler = grpc.method_handlers_generic_handler("orvex_edge_updater.OrvexEdgeUpdater", {
            "GetHealth": grpc.unary_unary_rpc_method_handler(
                get_health, request_deserializer=pb.GetHealthRequest.FromString,
                response_serializer=pb.GetHealthResponse.SerializeToString)})
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
        self.server.add_generic_rpc_handlers((handler,))
        port = (self.server.add_secure_port("127.0.0.1:0", credentials) if credentials
                else self.server.add_insecure_port("127.0.0.1:0"))
        self.address = f"127.0.0.1:{port}"
        self.server.start()

    def stop(self):
        self.server.stop(None)


class CallerOptions(unittest.TestCase):
    """--token-file and --tls-*: what the client sends and how it connects."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.token = os.path.join(cls.dir, "token")
        with open(cls.token, "w") as f:
            f.write("  s3cret-token \n")
        cls.empty_token = os.path.join(cls.dir, "empty")
        open(cls.empty_token, "w").close()
        # A client certificate from the test CA, for mutual TLS.
        cls.client_key = os.path.join(cls.dir, "client.key")
        cls.client_cert = os.path.join(cls.dir, "client.pem")
        csr = os.path.join(cls.dir, "client.csr")
        subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", cls.client_key, "-out", csr, "-subj", "/CN=hmi"], check=True, capture_output=True)
        subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(CA_DIR, "ca.pem"),
                        "-CAkey", os.path.join(CA_DIR, "ca.key"), "-CAcreateserial",
                        "-CAserial", os.path.join(cls.dir, "ca.srl"), "-out", cls.client_cert, "-days", "1"],
                       check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def read(self, name):
        with open(os.path.join(CA_DIR, name), "rb") as f:
            return f.read()

    def test_the_token_travels_as_a_bearer_authorization_header(self):
        stand_in = StandIn()
        try:
            status, out, err = run_client("health", "--address", stand_in.address, "--token-file", self.token)
            self.assertEqual((status, err), (0, ""))
            status, _, _ = run_client("health", "--address", stand_in.address)
            self.assertEqual(status, 0)
        finally:
            stand_in.stop()
        self.assertEqual(stand_in.metadata[0].get("authorization"), "Bearer s3cret-token")
        self.assertNotIn("authorization", stand_in.metadata[1])

    def test_mutual_tls_with_the_ca_and_a_client_certificate(self):
        credentials = grpc.ssl_server_credentials([(self.read("server.key"), self.read("server.pem"))],
                                                  root_certificates=self.read("ca.pem"),
                                                  require_client_auth=True)
        stand_in = StandIn(credentials)
        ca = os.path.join(CA_DIR, "ca.pem")
        try:
            tls = ["--tls-ca", ca, "--tls-cert", self.client_cert, "--tls-key", self.client_key]
            self.assertEqual(run_client("health", "--address", stand_in.address, *tls, "--token-file", self.token),
                             (0, "stand-in 0: ok\n", ""))
            # Without a client certificate, or trusting another CA, no call.
            for args in (["--tls-ca", ca], ["--tls-ca", os.path.join(CA_DIR, "server.pem")], []):
                with self.subTest(args=args):
                    status, out, err = run_client("health", "--address", stand_in.address, *args)
                    self.assertEqual((status, out), (3, ""))
                    self.assertTrue(err.startswith("hmi_client: UNAVAILABLE: "), err)
        finally:
            stand_in.stop()
        self.assertEqual(stand_in.metadata[0].get("authorization"), "Bearer s3cret-token")

    def test_unusable_options_are_status_3_before_any_call(self):
        cases = [
            (["--tls-cert", self.client_cert], "hmi_client: --tls-cert and --tls-key go together\n"),
            (["--token-file", self.empty_token], f"hmi_client: token file {self.empty_token} is empty\n"),
            (["--token-file", os.path.join(self.dir, "missing")], "hmi_client: cannot read token file "),
            (["--bogus"], "usage: "),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                status, out, err = run_client("health", "--address", f"127.0.0.1:{free_port()}", *args)
                self.assertEqual((status, out), (3, ""))
                self.assertTrue(err.startswith(message), err)


if __name__ == "__main__":
    unittest.main()
