"""One fixture and one table of calls, made through a gRPC client stack whose
code comes from the shipped .proto; what the client decoded is checked here.

The environment (set by CTest) names the client:
  ORVEX_INTEROP_CLIENT    a command line; the server's host:port is appended,
                          the calls go to its standard input as JSON and the
                          results come back on its standard output (see
                          node/client.js). Empty: grpcio, in this process.
  ORVEX_INTEROP_REQUIRES  a file the client needs (its installed modules);
                          without it the test fails (harness.cannot_run)
and harness.py's variables the server.

Every message is compared whole, in protobuf's JSON mapping, against what
the fixture dictates; a RunUpdate stream also against the stream grpcio
received for the same request from the same server.
"""
import hashlib
import json
import os
import shlex
import shutil
import subprocess
import tempfile
import unittest

import grpc
from google.protobuf import json_format

import harness
import orvex_edge_updater_pb2 as pb

CLIENT = shlex.split(os.environ.get("ORVEX_INTEROP_CLIENT", ""))
REQUIRES = os.environ.get("ORVEX_INTEROP_REQUIRES", "")

TOKEN = "interop-token_42.~"
WITH_TOKEN = [["authorization", f"Bearer {TOKEN}"]]
WRONG_TOKEN = [["authorization", f"Bearer {TOKEN}x"]]

# The device: what is installed (contents, modification time), which units
# systemd reports stopped, what the state directory recorded.
CATALOGUE = [  # name, unit
    ("fleet-agent", "fleet-agent.service"),
    ("orvex-lookup", "orvex-lookup.service"),
    ("orvex-guide-server", "orvex-guide.service"),
    ("chart-server", "chart-server.service"),
    ("chart-warmer", ""),
    ("path-planner", ""),
]
INSTALLED = {
    "fleet-agent": (b"\x7fELF fleet agent build 7\n", 1_700_000_000),
    "orvex-lookup": (b"", 1_700_000_100),
    "chart-warmer": (b"\x7fELF" + bytes(range(256)) * 300, 1_700_000_200),
}
STOPPED_UNITS = ["orvex-guide.service"]
# Signature times: one past 2^53, which a client keeping 64-bit integers as
# doubles would round.
SIGNED = {"fleet-agent": ("1699990000\n", 1_699_990_000),
          "chart-warmer": (" 9007199254740993 ", 9_007_199_254_740_993)}
LAST_UPDATES = {
    "fleet-agent": {"result": "succeeded", "message": "fleet-agent started, unit active", "finished_unix": 1_700_000_300},
    "chart-server": {"result": "rolled back", "message": "health check failed: rolled back to the previous build",
                     "finished_unix": 1_700_000_400},
    "path-planner": {"result": "failed", "message": "download ✗ refused", "finished_unix": 1_700_000_500},
}
FAILING_BINARY = "path-planner"  # the scripted update step fails there
PHASES = ["download", "stage", "systemd_stop", "install", "systemd_start", "done_target"]

OK, INVALID_ARGUMENT, UNAUTHENTICATED = 0, 3, 16


def expected_status():
    binaries = []
    for name, unit in CATALOGUE:
        entry = pb.BinaryStatus(name=name, unit=unit)
        if name in INSTALLED:
            data, mtime = INSTALLED[name]
            entry.installed = True
            entry.size_bytes = len(data)
            entry.sha256 = hashlib.sha256(data).hexdigest()
            entry.modified_unix = mtime
        if unit:
            stopped = unit in STOPPED_UNITS
            entry.unit_active_state = "inactive" if stopped else "active"
            entry.unit_sub_state = "dead" if stopped else "running"
            entry.unit_main_pid = 0 if stopped else 4242
        if name in SIGNED:
            entry.signature_timestamp = SIGNED[name][1]
        if name in LAST_UPDATES:
            record = LAST_UPDATES[name]
            entry.last_result = record["result"]
            entry.last_message = record["message"]
            entry.last_finished_unix = record["finished_unix"]
        binaries.append(entry)
    return pb.GetStatusResponse(binaries=binaries)


def update(binary, confirm="PROCEED"):
    return pb.RunUpdateRequest(binary=binary, confirm_token=confirm)


# method, request, metadata, expected status code and details (None: not
# checked), expected responses (a list of messages; None: checked by the
# RunUpdate rules below).
CALLS = [
    ("health without a token", "GetHealth", pb.GetHealthRequest(), [], OK, None,
     [pb.GetHealthResponse(ok=True, service="orvex-edge-updater gRPC", version=os.environ.get("ORVEX_VERSION"))]),
    ("status without a token", "GetStatus", pb.GetStatusRequest(), [], UNAUTHENTICATED,
     "GetStatus requires a valid bearer token", []),
    ("status with a wrong token", "GetStatus", pb.GetStatusRequest(), WRONG_TOKEN, UNAUTHENTICATED,
     "GetStatus requires a valid bearer token", []),
    ("status", "GetStatus", pb.GetStatusRequest(), WITH_TOKEN, OK, None, [expected_status()]),
    ("update without a token", "RunUpdate", update("chart-server"), [], UNAUTHENTICATED,
     "RunUpdate requires a valid bearer token", []),
    ("update refused", "RunUpdate", update("chart-server", confirm="proceed"), WITH_TOKEN, INVALID_ARGUMENT,
     "Confirm token required: PROCEED", []),
    ("update refused, unknown binary", "RunUpdate", update("nope"), WITH_TOKEN, INVALID_ARGUMENT,
     "Unsupported binary 'nope'. Allowed: " + ", ".join(name for name, _ in CATALOGUE), []),
    ("update that succeeds", "RunUpdate", update("chart-server,chart-warmer"), WITH_TOKEN, OK, None, None),
    ("update that fails", "RunUpdate", update(f"chart-server,{FAILING_BINARY}"), WITH_TOKEN, OK, None, None),
]

REQUEST_TYPES = {"GetHealth": pb.GetHealthRequest, "GetStatus": pb.GetStatusRequest,
                 "RunUpdate": pb.RunUpdateRequest}
RESPONSE_TYPES = {"GetHealth": pb.GetHealthResponse, "GetStatus": pb.GetStatusResponse,
                  "RunUpdate": pb.RunUpdateProgress}


def as_json(message):
    return json_format.MessageToDict(message, preserving_proto_field_name=True)


def grpcio_call(channel, call):
    """One call (of the clients' form) through grpcio; its result."""
    method = call["method"]
    request = json_format.ParseDict(call["request"], REQUEST_TYPES[method]())
    metadata = [tuple(pair) for pair in call["metadata"]]
    stubs = {"GetHealth": harness.health_stub, "GetStatus": harness.get_status_stub,
             "RunUpdate": harness.run_update_stub}
    responses = []
    try:
        answer = stubs[method](channel)(request, metadata=metadata, timeout=60)
        if method == "RunUpdate":
            for message in answer:
                responses.append(as_json(message))
        else:
            responses.append(as_json(answer))
        return {"code": OK, "details": "", "responses": responses}
    except grpc.RpcError as error:
        return {"code": error.code().value[0], "details": error.details(), "responses": responses}


def grpcio_client(address, calls):
    with grpc.insecure_channel(address) as channel:
        return [grpcio_call(channel, call) for call in calls]


def write_fixture(root):
    """The device's directories and the fake systemd; the server's settings."""
    bin_dir, state_dir, tools = (os.path.join(root, d) for d in ("bin", "state", "tools"))
    for d in (bin_dir, state_dir, tools):
        os.mkdir(d)
    for name, (data, mtime) in INSTALLED.items():
        path = os.path.join(bin_dir, name)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (mtime, mtime))
    for name, (text, _) in SIGNED.items():
        with open(os.path.join(state_dir, name + ".signed"), "w") as f:
            f.write(text)
    for name, record in LAST_UPDATES.items():
        with open(os.path.join(state_dir, name + ".last-update.json"), "w", encoding="utf-8") as f:
            json.dump(record, f, ensure_ascii=False)
    shutil.copy(os.path.join(os.environ["ORVEX_TEST_SUPPORT"], "fake-timeout"), os.path.join(tools, "timeout"))
    os.chmod(os.path.join(tools, "timeout"), 0o755)
    with open(os.path.join(root, "token"), "w") as f:
        f.write(TOKEN + "\n")
    os.chmod(os.path.join(root, "token"), 0o600)
    return {
        "HALVORKIN_BIN_DIR": bin_dir,
        "ORVEX_EDGE_UPDATER_STATE_DIR": state_dir,
        "ORVEX_EDGE_UPDATER_TOKEN_FILE": os.path.join(root, "token"),
        "ORVEX_TEST_UPDATE_SCRIPT": f"fail-at:{FAILING_BINARY}",
        "FAKE_TIMEOUT_SHOW_STOPPED": " ".join(STOPPED_UNITS),
        "PATH": tools + os.pathsep + os.environ["PATH"],
    }


class Interop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if REQUIRES and not os.path.exists(REQUIRES):
            harness.cannot_run(f"the client is not installed ({REQUIRES} is missing)")
        cls.root = tempfile.mkdtemp()
        cls.server = harness.Server(os.environ["ORVEX_TEST_SERVER"], write_fixture(cls.root))
        calls = [{"method": method, "request": as_json(request), "metadata": metadata}
                 for _, method, request, metadata, *_ in CALLS]
        cls.results = cls.run_client(calls)
        # The reference for RunUpdate streams: grpcio, same server, same calls.
        cls.reference = grpcio_client(cls.server.address, calls)

    @classmethod
    def run_client(cls, calls):
        if not CLIENT:
            return grpcio_client(cls.server.address, calls)
        ran = subprocess.run(CLIENT + [cls.server.address], input=json.dumps(calls).encode(), capture_output=True,
                             timeout=120)
        if ran.returncode != 0:
            raise AssertionError(f"client exited {ran.returncode}: {ran.stderr.decode(errors='replace')}")
        return json.loads(ran.stdout)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.root)

    def decoded(self, method, result):
        return [json_format.ParseDict(r, RESPONSE_TYPES[method]()) for r in result["responses"]]

    def test_every_call_gets_its_status_and_messages(self):
        self.assertEqual(len(self.results), len(CALLS))
        for (what, method, _, _, code, details, expected), result in zip(CALLS, self.results):
            with self.subTest(what):
                self.assertEqual(result["code"], code, result)
                if details is not None:
                    self.assertEqual(result["details"], details)
                if expected is not None:
                    self.assertEqual(self.decoded(method, result), expected)

    def test_update_streams(self):
        for (what, method, request, _, code, _, expected), result, reference in zip(
                CALLS, self.results, self.reference):
            if method != "RunUpdate" or code != OK:
                continue
            with self.subTest(what):
                messages = self.decoded(method, result)
                targets = request.binary.split(",")
                fails = FAILING_BINARY in targets
                # A start notice; the plan; per target its step and the
                # scripted phases (up to the failing one's download); the
                # end of the plan when it succeeded; the final result.
                events = [("", "plan", 0)]
                for step, target in enumerate(targets, start=1):
                    events.append((target, "start", step))
                    events += [(target, p, 0) for p in (PHASES[:1] if target == FAILING_BINARY else PHASES)]
                if not fails:
                    events.append(("", "all_done", 0))
                self.assertEqual([m.kind for m in messages], [1] + [2] * len(events) + [3])
                self.assertEqual([(m.binary, m.phase, m.step) for m in messages[1:-1]], events)
                self.assertEqual({m.steps for m in messages[1:-1] if m.phase in ("plan", "start")}, {len(targets)})
                final = messages[-1]
                self.assertEqual((final.success, final.exit_code), (not fails, 1 if fails else 0))
                self.assertEqual(messages, self.decoded(method, reference))

    def test_status_lists_the_catalogue_in_order(self):
        # Named separately so a mismatch in the whole-message comparison
        # above is easy to place.
        index = next(i for i, call in enumerate(CALLS) if call[0] == "status")
        status = self.decoded("GetStatus", self.results[index])[0]
        self.assertEqual([(b.name, b.unit) for b in status.binaries], CATALOGUE)
        for got, want in zip(status.binaries, expected_status().binaries):
            with self.subTest(got.name):
                self.assertEqual(got, want)


if __name__ == "__main__":
    unittest.main()
