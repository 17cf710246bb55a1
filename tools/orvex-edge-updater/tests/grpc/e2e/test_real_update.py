"""Real updates through the real server: the engine downloads from a
loopback HTTPS firmware server (trusted through the test CA built into test
builds), writes into a temporary bin directory, and drives a fake `timeout`
that logs the systemctl calls."""
import hashlib
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

import grpc

import harness
import orvex_edge_updater_pb2 as pb

SUPPORT = os.environ.get("ORVEX_TEST_SUPPORT", "")
CA_DIR = os.environ.get("ORVEX_TEST_CA_DIR", "")
MINISIGN = os.environ.get("ORVEX_TEST_MINISIGN", "")
ORDER = ["orvex-lookup", "orvex-guide-server", "chart-server", "chart-warmer", "path-planner", "fleet-agent"]


def elf(name):
    return b"\x7fELF" + name.encode() * 50


def request(binary, base_url=""):
    return pb.RunUpdateRequest(binary=binary, confirm_token="PROCEED", base_url=base_url)


@harness.needs(CA_DIR, "needs a test build (ORVEX_TRUSTED_CA_BUNDLE)")
class RealUpdates(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.objects = os.path.join(self.root, "objects")
        self.bin = os.path.join(self.root, "bin")
        tools = os.path.join(self.root, "tools")
        self.timeout_log = os.path.join(self.root, "timeout.log")
        for d in (self.objects, self.bin, tools):
            os.mkdir(d)
        shutil.copy(os.path.join(SUPPORT, "fake-timeout"), os.path.join(tools, "timeout"))
        os.chmod(os.path.join(tools, "timeout"), 0o755)
        for name in ORDER:
            with open(os.path.join(self.objects, name + "-latest.firmware"), "wb") as f:
                f.write(elf(name))

        self.firmware = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(SUPPORT, "firmware_server.py"), "--dir", self.objects,
             "--cert", os.path.join(CA_DIR, "server.pem"), "--key", os.path.join(CA_DIR, "server.key")],
            stdout=subprocess.PIPE)
        self.firmware_url = f"https://127.0.0.1:{int(self.firmware.stdout.readline())}/"

        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        os.environ.clear()
        os.environ.update(env)
        self.server_env = {
            "HALVORKIN_BIN_DIR": self.bin,
            "ORVEX_EDGE_UPDATER_STATE_DIR": os.path.join(self.root, "state"),
            "ORVEX_FIRMWARE_BASE_URL": self.firmware_url + "Orvex/",
            "PATH": tools + os.pathsep + os.environ["PATH"],
            "FAKE_TIMEOUT_LOG": self.timeout_log,
        }
        self.server = harness.Server(os.environ["ORVEX_SERVER"], self.server_env)
        self.channel = self.server.channel()

    def tearDown(self):
        self.channel.close()
        self.server.stop()
        self.firmware.kill()
        self.firmware.wait()
        self.firmware.stdout.close()
        shutil.rmtree(self.root)

    def installed(self, name):
        path = os.path.join(self.bin, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read(), stat.S_IMODE(os.stat(path).st_mode)

    def timeout_calls(self):
        try:
            with open(self.timeout_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def stream(self, binary, base_url=""):
        call = harness.run_update_stub(self.channel)(request(binary, base_url), timeout=120)
        items = list(call)
        self.assertEqual(call.code(), grpc.StatusCode.OK)
        return items

    def test_one_target(self):
        items = self.stream("chart-server")
        self.assertEqual([p.kind for p in items], [1] + [2] * (len(items) - 2) + [3])
        self.assertEqual((items[1].phase, items[1].steps), ("plan", 1))
        self.assertEqual((items[2].phase, items[2].binary, items[2].step, items[2].steps),
                         ("start", "chart-server", 1, 1))
        phases = [p.phase for p in items[3:-1]]
        for phase in ("download", "stage", "systemd_stop", "install", "systemd_start", "done_target"):
            self.assertIn(phase, phases)
        self.assertTrue(all(p.binary == "chart-server" and p.line == "[phase] " + p.message for p in items[3:-1]))
        final = items[-1]
        self.assertEqual((final.kind, final.success, final.exit_code), (3, True, 0))
        self.assertEqual(final.message, "orvex-edge-updater finished successfully")
        log_lines = final.log.split("\n")
        self.assertEqual(log_lines[-1], "")  # every line ends with a line feed
        self.assertEqual(len(log_lines) - 1, len(items) - 2)
        self.assertEqual(log_lines[0], "Planned 1 binary update(s)")
        self.assertEqual(self.installed("chart-server"), (elf("chart-server"), 0o755))
        self.assertEqual([c.split()[-2:] for c in self.timeout_calls()],
                         [["stop", "chart-server.service"], ["start", "chart-server.service"]])

    def test_all_six_targets(self):
        items = self.stream(" all ")
        starts = [p.binary for p in items if p.phase == "start"]
        self.assertEqual(starts, ORDER)
        self.assertEqual(items[-2].phase, "all_done")
        self.assertTrue(items[-1].success)
        for name in ORDER:
            self.assertEqual(self.installed(name), (elf(name), 0o755), name)

    def test_failure_at_second_target(self):
        os.unlink(os.path.join(self.objects, "chart-warmer-latest.firmware"))
        items = self.stream("chart-server,chart-warmer")
        final = items[-1]
        self.assertEqual((final.kind, final.success, final.exit_code), (3, False, 1))
        self.assertIn("chart-warmer", final.message)
        self.assertNotIn("all_done", [p.phase for p in items])
        self.assertEqual(self.installed("chart-server"), (elf("chart-server"), 0o755))
        self.assertIsNone(self.installed("chart-warmer"))

    def test_client_leaves_and_the_update_completes(self):
        # The download waits a moment, so the client is gone before it ends.
        call = harness.run_update_stub(self.channel)(request("orvex-lookup", self.firmware_url + "delay=1/"),
                                                     timeout=120)
        self.assertEqual(next(call).kind, 1)
        call.cancel()
        harness.wait_until(lambda: self.installed("orvex-lookup") is not None and len(self.timeout_calls()) >= 2,
                           what="the update to complete")
        self.assertEqual(self.installed("orvex-lookup"), (elf("orvex-lookup"), 0o755))
        self.assertEqual([c.split()[-2:] for c in self.timeout_calls()],
                         [["stop", "orvex-lookup.service"], ["start", "orvex-lookup.service"]])

    def test_two_concurrent_updates_and_health_meanwhile(self):
        slow = self.firmware_url + "delay=1/"
        first = harness.run_update_stub(self.channel)(request("chart-server", slow), timeout=120)
        second = harness.run_update_stub(self.channel)(request("path-planner", slow), timeout=120)
        self.assertEqual(next(first).kind, 1)
        self.assertEqual(next(second).kind, 1)
        self.assertTrue(harness.health_stub(self.channel)(pb.GetHealthRequest(), timeout=30).ok)
        self.assertTrue(list(first)[-1].success)
        self.assertTrue(list(second)[-1].success)
        self.assertIsNotNone(self.installed("chart-server"))
        self.assertIsNotNone(self.installed("path-planner"))

    def test_stop_request_during_the_swap_waits_for_the_start(self):
        # The fake stop command sends the signal to its parent, the server,
        # while the unit is down: the swap and the start still happen, the
        # caller gets the final result, then the server ends by that signal.
        for name in ("TERM", "INT", "HUP"):
            with self.subTest(name):
                if os.path.exists(self.timeout_log):
                    os.unlink(self.timeout_log)
                env = dict(self.server_env, FAKE_TIMEOUT_STOP_RUN="kill -s " + name + " $PPID")
                with harness.Server(os.environ["ORVEX_SERVER"], env) as server:
                    channel = server.channel()
                    call = harness.run_update_stub(channel)(request("chart-server"), timeout=120)
                    items = list(call)
                    channel.close()
                    self.assertEqual((items[-1].kind, items[-1].success), (3, True))
                    self.assertEqual(server.process.wait(timeout=60), -getattr(signal, "SIG" + name))
                self.assertEqual([c.split()[-2:] for c in self.timeout_calls()],
                                 [["stop", "chart-server.service"], ["start", "chart-server.service"]])
                self.assertEqual(self.installed("chart-server"), (elf("chart-server"), 0o755))

    def test_a_one_shot_run_waits_for_the_servers_update_of_the_same_binary(self):
        # The fake logs, at each start, the hash of the file the unit would
        # run: what runs after each start must be what is on disk.
        env = dict(self.server_env, FAKE_TIMEOUT_STOP_RUN="sleep 1",
                   FAKE_TIMEOUT_START_RUN="sha256sum " + os.path.join(self.bin, "chart-server")
                   + " >> " + os.path.join(self.root, "started.log"))
        with harness.Server(os.environ["ORVEX_SERVER"], env) as server:
            channel = server.channel()
            call = harness.run_update_stub(channel)(request("chart-server"), timeout=120)
            for item in call:
                if item.phase == "systemd_stop":
                    break
            one_shot = subprocess.run(harness.command(os.environ["ORVEX_SERVER"]) + ["--binary", "chart-server"],
                                      env=dict(os.environ, **env), capture_output=True, timeout=120)
            rest = list(call)
            channel.close()
        self.assertEqual(one_shot.returncode, 0, one_shot.stderr)
        self.assertIn(b"waiting for another update of 'chart-server' to finish", one_shot.stderr)
        self.assertTrue(rest[-1].success)
        self.assertEqual([c.split()[-2] for c in self.timeout_calls()], ["stop", "start", "stop", "start"])
        with open(os.path.join(self.root, "started.log")) as started:
            hashes = [line.split()[0] for line in started]
        with open(os.path.join(self.bin, "chart-server"), "rb") as f:
            on_disk = hashlib.sha256(f.read()).hexdigest()
        self.assertEqual(hashes, [on_disk, on_disk])

    def test_polkit_mode_through_the_server(self):
        # With ORVEX_EDGE_UPDATER_UNIT_CONTROL=polkit the server's updates run
        # systemctl without sudo, their stop and start messages say so, and a
        # refused stop ends in a final message that names the polkit rule.
        refused = "Failed to stop chart-server.service: Interactive authentication required.\n"
        cases = [
            ({}, True, "orvex-edge-updater finished successfully"),
            ({"FAKE_TIMEOUT_STOP_EXIT": "1", "FAKE_TIMEOUT_STOP_STDERR": refused}, False,
             "systemctl stop chart-server.service needs the polkit rule for user `pi`. Install polkitd (apt-get "
             "install polkitd), so that the package's /usr/share/polkit-1/rules.d/orvex-edge-updater.rules takes "
             "effect. stderr: Failed to stop chart-server.service: Interactive authentication required."),
        ]
        for fake, success, message in cases:
            with self.subTest(success=success):
                if os.path.exists(self.timeout_log):
                    os.unlink(self.timeout_log)
                env = dict(self.server_env, ORVEX_EDGE_UPDATER_UNIT_CONTROL="polkit", **fake)
                with harness.Server(os.environ["ORVEX_SERVER"], env) as server:
                    channel = server.channel()
                    items = list(harness.run_update_stub(channel)(request("chart-server"), timeout=120))
                    channel.close()
                final = items[-1]
                self.assertEqual((final.kind, final.success), (3, success))
                self.assertIn(message, final.message)
                self.assertIn("Stopping chart-server.service (polkit + timeout)",
                              [p.message for p in items if p.phase == "systemd_stop"])
                self.assertEqual(self.timeout_calls(),
                                 ["180 systemctl --no-ask-password stop chart-server.service",
                                  *(["10 systemctl is-active chart-server.service"] if not success else []),
                                  "180 systemctl --no-ask-password start chart-server.service"])

    @harness.needs(MINISIGN, "needs the minisign tool")
    def test_signature_failure_ends_in_the_final_result(self):
        # A server that trusts one key; the object is signed by another.
        def key_pair(name):
            pub, sec = (os.path.join(self.root, name + ext) for ext in (".pub", ".sec"))
            subprocess.run([MINISIGN, "-G", "-W", "-p", pub, "-s", sec], check=True, stdout=subprocess.DEVNULL)
            return pub, sec
        trusted_pub, _ = key_pair("trusted")
        _, other_sec = key_pair("other")
        obj = os.path.join(self.objects, "chart-server-latest.firmware")
        subprocess.run([MINISIGN, "-S", "-s", other_sec, "-m", obj], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(self.bin, "chart-server"), "wb") as f:
            f.write(b"old build")

        with harness.Server(os.environ["ORVEX_SERVER"], {
            "HALVORKIN_BIN_DIR": self.bin,
            "ORVEX_EDGE_UPDATER_STATE_DIR": os.path.join(self.root, "state"),
            "ORVEX_FIRMWARE_BASE_URL": self.firmware_url + "Orvex/",
            "ORVEX_FIRMWARE_PUBLIC_KEYS": trusted_pub,
            "ORVEX_EDGE_UPDATER_STATE_DIR": os.path.join(self.root, "state"),
            "PATH": os.path.join(self.root, "tools") + os.pathsep + os.environ["PATH"],
            "FAKE_TIMEOUT_LOG": self.timeout_log,
        }) as signed_server:
            channel = signed_server.channel()
            call = harness.run_update_stub(channel)(request("chart-server"), timeout=120)
            items = list(call)
            channel.close()
        self.assertEqual(call.code(), grpc.StatusCode.OK)
        final = items[-1]
        self.assertEqual((final.kind, final.success, final.exit_code), (3, False, 1))
        self.assertIn("signature check failed for " + self.firmware_url + "Orvex/chart-server-latest.firmware"
                      + ": unknown key id ", final.message)
        self.assertEqual([p.phase for p in items if p.kind == 2 and p.binary], ["start", "download"])
        self.assertEqual(self.installed("chart-server")[0], b"old build")
        self.assertEqual([n for n in os.listdir(self.bin) if not n.endswith(".lock")], ["chart-server"])
        self.assertEqual(self.timeout_calls(), [])


if __name__ == "__main__":
    unittest.main()
