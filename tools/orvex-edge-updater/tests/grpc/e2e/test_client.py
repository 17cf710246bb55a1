"""The service through a real gRPC client (grpcio): health, the handler's
refusals, and update streams driven by a scripted update step."""
import os
import signal
import tempfile
import time
import unittest

import grpc

import harness
import orvex_edge_updater_pb2 as pb

CATALOGUE = ["fleet-agent", "orvex-lookup", "orvex-guide-server", "chart-server", "chart-warmer", "path-planner"]
PHASES = ["download", "stage", "systemd_stop", "install", "systemd_start", "done_target"]


def request(binary, token="PROCEED", base_url=""):
    return pb.RunUpdateRequest(binary=binary, confirm_token=token, base_url=base_url)


class Refusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.record = tempfile.NamedTemporaryFile(delete=False).name
        cls.server = harness.Server(os.environ["ORVEX_TEST_SERVER"], {"ORVEX_TEST_UPDATE_RECORD": cls.record})
        cls.channel = cls.server.channel()

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        cls.server.stop()
        os.unlink(cls.record)

    def test_health(self):
        answer = harness.health_stub(self.channel)(pb.GetHealthRequest(), timeout=30)
        self.assertEqual((answer.ok, answer.service, answer.version), (True, "orvex-edge-updater gRPC", "0.1.0"))

    def test_every_refusal_is_invalid_argument_without_a_message(self):
        unsupported = "Unsupported binary 'nope'. Allowed: " + ", ".join(CATALOGUE)
        cases = [
            (request("all", "proceed"), "Confirm token required: PROCEED"),
            (request("all", " PROCEED"), "Confirm token required: PROCEED"),
            (request("all", ""), "Confirm token required: PROCEED"),
            (request("nope", "wrong"), "Confirm token required: PROCEED"),
            (request(""), "binary is required (one name, comma-separated names, or `all`)"),
            (request("   "), "binary is required (one name, comma-separated names, or `all`)"),
            (request(",,"), "No binaries to update: use --all or --binary <name>"),
            (request("chart-server,nope"), unsupported),
        ]
        for req, message in cases:
            with self.subTest(message=message, binary=req.binary, token=req.confirm_token):
                stream = harness.run_update_stub(self.channel)(req, timeout=30)
                with self.assertRaises(grpc.RpcError) as caught:
                    next(stream)
                self.assertEqual(caught.exception.code(), grpc.StatusCode.INVALID_ARGUMENT)
                self.assertEqual(caught.exception.details(), message)
        with open(self.record) as record:
            self.assertEqual(record.read(), "", "no plan may run")


class Streams(unittest.TestCase):
    def run_stream(self, env, binary, base_url=""):
        with harness.Server(os.environ["ORVEX_TEST_SERVER"], env) as server, server.channel() as channel:
            call = harness.run_update_stub(channel)(request(binary, base_url=base_url), timeout=120)
            items = list(call)
            self.assertEqual(call.code(), grpc.StatusCode.OK)
            return items

    def test_six_target_all_stream(self):
        items = self.run_stream({}, " all ")
        order = CATALOGUE[1:] + ["fleet-agent"]
        self.assertEqual(items[0].kind, 1)
        self.assertEqual(items[0].message, "Starting edge update\u2026")
        plan = items[1]
        self.assertEqual((plan.kind, plan.phase, plan.steps, plan.binary), (2, "plan", 6, ""))
        self.assertEqual(plan.line, "[plan] Planned 6 binary update(s)")
        expected = []
        for i, name in enumerate(order, 1):
            expected.append((name, "start", i, 6))
            expected += [(name, phase, 0, 0) for phase in PHASES]
        got = [(p.binary, p.phase, p.step, p.steps) for p in items[2:-2]]
        self.assertEqual(got, expected)
        self.assertTrue(all(p.kind == 2 for p in items[1:-1]))
        self.assertEqual(items[-2].phase, "all_done")
        final = items[-1]
        self.assertEqual((final.kind, final.success, final.exit_code), (3, True, 0))
        self.assertEqual(final.message, "orvex-edge-updater finished successfully")
        # The log is the engine's text lines, each followed by a line feed.
        lines = ["Planned 6 binary update(s)"]
        for i, name in enumerate(order, 1):
            lines.append(f"orvex-edge-updater: [{i}/6] updating '{name}' \u2026")
            lines += [f"{name} {phase} text" for phase in PHASES]
        lines.append("All 6 targets finished successfully")
        self.assertEqual(final.log, "".join(line + "\n" for line in lines))

    def test_duplicate_names_make_one_target(self):
        items = self.run_stream({}, "fleet-agent,fleet-agent")
        self.assertEqual((items[1].phase, items[1].steps), ("plan", 1))
        self.assertNotIn("all_done", [p.phase for p in items])

    def test_failure_at_second_target(self):
        items = self.run_stream({"ORVEX_TEST_UPDATE_SCRIPT": "fail-at:chart-server"},
                                "orvex-lookup,chart-server", base_url=" https://h/Orvex/ ")
        final = items[-1]
        self.assertEqual((final.kind, final.success, final.exit_code), (3, False, 1))
        # The untrimmed base URL reached the engine.
        self.assertEqual(final.message, "download  https://h/Orvex/ chart-server: connection refused")
        self.assertEqual(items[-2].phase, "download")
        self.assertNotIn("all_done", [p.phase for p in items])

    def test_blank_base_url_is_absent(self):
        items = self.run_stream({"ORVEX_TEST_UPDATE_SCRIPT": "fail-at:chart-server"}, "chart-server",
                                base_url=" \t ")
        self.assertEqual(items[-1].message, "download defaultchart-server: connection refused")

    def test_long_log_is_capped(self):
        items = self.run_stream({"ORVEX_TEST_UPDATE_SCRIPT": "big-log"}, "chart-warmer")
        log = items[-1].log.encode()
        self.assertEqual(len(log), 120000 + 17)
        self.assertTrue(log.endswith("\n\u2026 (truncated)\n".encode()))


class HeldPlans(unittest.TestCase):
    """Plans that wait for a gate file, to look at the server while they run."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.gate = os.path.join(self.dir.name, "gate")
        self.record = os.path.join(self.dir.name, "record")
        self.server = harness.Server(os.environ["ORVEX_TEST_SERVER"],
                                     {"ORVEX_TEST_UPDATE_GATE": self.gate, "ORVEX_TEST_UPDATE_RECORD": self.record})

    def tearDown(self):
        self.server.stop()
        self.dir.cleanup()

    def open_gate(self):
        open(self.gate, "w").close()

    def recorded(self):
        try:
            with open(self.record) as record:
                return record.read().split()
        except FileNotFoundError:
            return []

    def test_health_during_update_and_two_concurrent_updates(self):
        with self.server.channel() as channel:
            first = harness.run_update_stub(channel)(request("chart-server"), timeout=120)
            second = harness.run_update_stub(channel)(request("chart-warmer,path-planner"), timeout=120)
            # Both accepted: each stream's start notice and plan event arrive
            # while both plans are held.
            self.assertEqual(next(first).kind, 1)
            self.assertEqual(next(second).kind, 1)
            self.assertEqual(next(first).phase, "plan")
            self.assertEqual(next(second).phase, "plan")
            health = harness.health_stub(channel)(pb.GetHealthRequest(), timeout=30)
            self.assertTrue(health.ok)
            self.open_gate()
            rest_first, rest_second = list(first), list(second)
        self.assertTrue(rest_first[-1].success)
        self.assertTrue(rest_second[-1].success)
        self.assertEqual(sorted(self.recorded()), ["chart-server", "chart-warmer", "path-planner"])

    def test_client_leaving_does_not_stop_the_plan(self):
        with self.server.channel() as channel:
            call = harness.run_update_stub(channel)(request("chart-server,chart-warmer"), timeout=120)
            self.assertEqual(next(call).kind, 1)
            call.cancel()
        self.open_gate()
        # The plan goes on to its end; a health call on a new connection
        # shows the server is fine meanwhile.
        harness.wait_until(lambda: self.recorded() == ["chart-server", "chart-warmer"], what="the plan to finish")
        with self.server.channel() as channel:
            self.assertTrue(harness.health_stub(channel)(pb.GetHealthRequest(), timeout=30).ok)

    def test_stop_request_lets_running_plans_finish_and_refuses_new_ones(self):
        with self.server.channel() as channel:
            first = harness.run_update_stub(channel)(request("chart-server,chart-warmer"), timeout=120)
            self.assertEqual(next(first).kind, 1)
            self.assertEqual(next(first).phase, "plan")
            self.server.process.send_signal(signal.SIGTERM)
            time.sleep(0.5)
            self.assertTrue(self.server.alive(), "a stop request ended the server while a plan ran")
            with self.assertRaises(grpc.RpcError) as refused:
                list(harness.run_update_stub(channel)(request("path-planner"), timeout=30))
            self.assertEqual(refused.exception.code(), grpc.StatusCode.UNAVAILABLE)
            self.assertEqual(refused.exception.details(), "the service is stopping")
            self.open_gate()
            rest = list(first)
        # The target under way finished; the next one was not begun, and the
        # caller heard so before the process ended by the signal.
        self.assertEqual(rest[-1].kind, 3)
        self.assertFalse(rest[-1].success)
        self.assertEqual(rest[-1].exit_code, 1)
        self.assertIn("the service is stopping", rest[-1].message)
        self.assertEqual(self.recorded(), ["chart-server"])
        self.assertEqual(self.server.process.wait(timeout=30), -signal.SIGTERM)


if __name__ == "__main__":
    unittest.main()
