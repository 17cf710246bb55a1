"""The metrics file as node_exporter reads it, written by the real program:
after a one-shot update and at server start, checked by promtool. Paths
come from the environment CTest sets:
  ORVEX_BINARY        the orvex-edge-updater executable (built to trust the test CA)
  ORVEX_TEST_SUPPORT  tests/support (firmware_server.py)
  ORVEX_TEST_CA_DIR   the test CA's directory (server.pem, server.key)
  ORVEX_PROMTOOL      promtool
"""
import hashlib
import os
import shlex
import subprocess
import sys
import tempfile
import time
import unittest

METRICS = "orvex_edge_updater.prom"


def program():
    return shlex.split(os.environ.get("ORVEX_EMULATOR", "")) + [os.environ["ORVEX_BINARY"]]


class MetricsFile(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        root = self.dir.name
        self.objects, self.metrics = os.path.join(root, "objects"), os.path.join(root, "metrics")
        os.mkdir(self.objects)
        os.mkdir(self.metrics)
        self.build = b"\x7fELF" + b"path-planner build" * 100
        with open(os.path.join(self.objects, "path-planner-latest.firmware"), "wb") as f:
            f.write(self.build)
        support, ca = os.environ["ORVEX_TEST_SUPPORT"], os.environ["ORVEX_TEST_CA_DIR"]
        self.server = subprocess.Popen(
            [sys.executable, os.path.join(support, "firmware_server.py"), "--dir", self.objects,
             "--cert", os.path.join(ca, "server.pem"), "--key", os.path.join(ca, "server.key")],
            stdout=subprocess.PIPE)
        port = int(self.server.stdout.readline())
        self.env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        self.env.update(HALVORKIN_BIN_DIR=os.path.join(root, "bin"),
                        ORVEX_EDGE_UPDATER_STATE_DIR=os.path.join(root, "state"),
                        ORVEX_EDGE_UPDATER_METRICS_DIR=self.metrics,
                        ORVEX_FIRMWARE_BASE_URL=f"https://127.0.0.1:{port}/Orvex/")

    def tearDown(self):
        self.server.kill()
        self.server.wait()
        self.server.stdout.close()
        self.dir.cleanup()

    def promtool_accepts(self):
        with open(os.path.join(self.metrics, METRICS), "rb") as f:
            checked = subprocess.run([os.environ["ORVEX_PROMTOOL"], "check", "metrics"], stdin=f,
                                     capture_output=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        # Lint remarks (naming, units) are printed too: there must be none.
        self.assertEqual(checked.stdout + checked.stderr, b"")

    def text(self):
        with open(os.path.join(self.metrics, METRICS), encoding="utf-8") as f:
            return f.read()

    def test_one_shot_update_writes_what_promtool_accepts(self):
        for _ in range(2):
            run = subprocess.run(program() + ["--binary", "path-planner"], env=self.env, capture_output=True)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(run.stderr, b"")
        self.promtool_accepts()
        text = self.text()
        sha = hashlib.sha256(self.build).hexdigest()
        self.assertIn(f'\norvex_edge_updater_build_info{{binary="path-planner",sha256="{sha}",signed_at=""}} 1\n',
                      text)
        self.assertIn('\norvex_edge_updater_updates_total{binary="path-planner",result="succeeded"} 2\n', text)
        self.assertIn(f'\norvex_edge_updater_download_bytes_total{{binary="path-planner"}} {2 * len(self.build)}\n',
                      text)
        self.assertIn('\norvex_edge_updater_last_update_result{binary="path-planner",result="succeeded"} 1\n', text)
        self.assertIn('\norvex_edge_updater_installed{binary="chart-server"} 0\n', text)

    def test_server_start_writes_the_file(self):
        env = dict(self.env, ORVEX_EDGE_UPDATER_GRPC_ADDR="127.0.0.1:0")
        server = subprocess.Popen(program(), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            server.stdout.readline()  # the listening line: start-up is over
            self.promtool_accepts()
            self.assertIn("\norvex_edge_updater_info{version=", self.text())
        finally:
            server.kill()
            server.wait()
            server.stdout.close()
            server.stderr.close()

    def test_unwritable_directory_costs_a_warning_not_the_update(self):
        env = dict(self.env, ORVEX_EDGE_UPDATER_METRICS_DIR=os.path.join(self.dir.name, "missing"))
        run = subprocess.run(program() + ["--binary", "path-planner"], env=env, capture_output=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr.decode(),
                         "orvex-edge-updater: warning: cannot write the metrics file "
                         f"{self.dir.name}/missing/{METRICS}: No such file or directory\n")


if __name__ == "__main__":
    unittest.main()
