"""I/O errors at each step of an update, of its records and of a publish,
injected by fault_injection.so (preloaded) into the real programs. Each must
give an error that names the step and the file, leave nothing half-done,
and tell the truth: never success while the build may not be on disk, never
a failure that hides that the new build is in place. Paths come from the
environment CTest sets: ORVEX_BINARY, ORVEX_PUBLISH_BINARY, ORVEX_FAULT_LIBRARY,
ORVEX_TEST_SUPPORT, ORVEX_TEST_CA_DIR, ORVEX_TEST_MINISIGN.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import crash_states

BINARY = "path-planner"


def fault_env(call, pattern, error, log):
    return {"LD_PRELOAD": os.environ["ORVEX_FAULT_LIBRARY"], "ORVEX_FAULT_CALL": call, "ORVEX_FAULT_PATH": pattern,
            "ORVEX_FAULT_ERROR": error, "ORVEX_FAULT_LOG": log,
            # The preloaded library comes before the sanitizer's runtime.
            "ASAN_OPTIONS": "detect_leaks=0:verify_asan_link_order=0"}


def program(variable):
    """The program a setting names, behind the emulator of a cross build."""
    return os.environ.get("ORVEX_EMULATOR", "").split() + [os.environ[variable]]


def read(path):
    with open(path, "rb") as f:
        return f.read()


class IoErrors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.work = cls.dir.name
        cls.old, cls.new = crash_states.build(1), crash_states.build(2)
        cls.tree = os.path.join(cls.work, "tree")
        for number in (1, 2):
            path = os.path.join(cls.work, f"build-{number}")
            with open(path, "wb") as f:
                f.write(crash_states.build(number))
            subprocess.run(program("ORVEX_PUBLISH_BINARY") + [cls.tree, f"{BINARY}={path}", f"chart-server={path}"],
                           check=True, capture_output=True)
        cls.server, cls.port = crash_states.start_firmware_server(cls.tree)
        cls.tools = os.path.join(cls.work, "tools")
        os.mkdir(cls.tools)
        shutil.copy(os.path.join(os.environ["ORVEX_TEST_SUPPORT"], "fake-timeout"), os.path.join(cls.tools, "timeout"))

    @classmethod
    def tearDownClass(cls):
        crash_states.stop_firmware_server(cls.server)
        cls.dir.cleanup()

    def setUp(self):
        self.root = tempfile.mkdtemp(dir=self.work)
        self.bin, self.state, self.metrics = (os.path.join(self.root, d) for d in ("bin", "state", "metrics"))
        self.log = os.path.join(self.root, "faults.log")
        self.reset()

    def reset(self):
        """An empty device again, at the same paths."""
        for d in (self.bin, self.state, self.metrics):
            shutil.rmtree(d, ignore_errors=True)
            os.mkdir(d)
        for name in ("faults.log", "timeout.log"):
            if os.path.exists(os.path.join(self.root, name)):
                os.remove(os.path.join(self.root, name))

    def install_old(self, binary=BINARY):
        path = os.path.join(self.bin, binary)
        with open(path, "wb") as f:
            f.write(self.old)
        os.chmod(path, 0o755)

    def update(self, binary=BINARY, fault=None, **extra):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env.update(HALVORKIN_BIN_DIR=self.bin, ORVEX_EDGE_UPDATER_STATE_DIR=self.state,
                   ORVEX_EDGE_UPDATER_METRICS_DIR=self.metrics,
                   ORVEX_FIRMWARE_BASE_URL=f"https://127.0.0.1:{self.port}/Orvex/",
                   PATH=self.tools + os.pathsep + env.get("PATH", ""),
                   FAKE_TIMEOUT_LOG=os.path.join(self.root, "timeout.log"))
        env.update(extra)
        if fault:
            env.update(fault_env(*fault, self.log))
        run = subprocess.run(program("ORVEX_BINARY") + ["--binary", binary], env=env, capture_output=True)
        return run.returncode, (run.stdout + run.stderr).decode(errors="replace")

    def fired(self):
        return os.path.exists(self.log) and os.path.getsize(self.log) > 0

    def leftovers(self):
        """Hidden files being written and staging files: none may stay."""
        found = []
        for d in (self.bin, self.state, self.metrics):
            found += [n for n in os.listdir(d) if ".new." in n or ".tmp." in n]
        return found

    def test_faults_in_the_swap(self):
        b = self.bin
        # (what fails, call, path, error, exit status, texts the output holds, build left installed)
        cases = [
            ("staging write", "write", f"{b}/{BINARY}.tmp.*", "EIO", 1,
             [f"write staging {b}/{BINARY}.tmp.", ": Input/output error"], "old"),
            ("staging write, disk full", "write", f"{b}/{BINARY}.tmp.*", "ENOSPC", 1,
             [f"write staging {b}/{BINARY}.tmp.", ": No space left on device"], "old"),
            ("staging write, quota", "write", f"{b}/{BINARY}.tmp.*", "EDQUOT", 1,
             [f"write staging {b}/{BINARY}.tmp.", ": Disk quota exceeded"], "old"),
            ("staging write cut short", "write", f"{b}/{BINARY}.tmp.*", "short", 0,
             ["updated successfully"], "new"),
            ("staging flush", "fsync", f"{b}/{BINARY}.tmp.*", "EIO", 1,
             [f"write staging {b}/{BINARY}.tmp.", ": sync: Input/output error"], "old"),
            ("staging flush, disk full", "fsync", f"{b}/{BINARY}.tmp.*", "ENOSPC", 1,
             [": sync: No space left on device"], "old"),
            ("rename", "rename", f"{b}/{BINARY}", "EIO", 1,
             [f"rename {b}/{BINARY}.tmp.", f" -> {b}/{BINARY}: Input/output error"], "old"),
            ("rename, disk full", "rename", f"{b}/{BINARY}", "ENOSPC", 1,
             [f" -> {b}/{BINARY}: No space left on device"], "old"),
            ("directory flush", "fsync", b, "EIO", 1,
             [f"sync bin dir {b}: Input/output error",
              f"the new build is in place at {b}/{BINARY} but may not survive a power cut"], "new"),
            ("flush of the installed file", "fsync", f"{b}/{BINARY}", "EIO", 1,
             [f"make executable {b}/{BINARY}: sync: Input/output error",
              f"the new build is in place at {b}/{BINARY} but may not survive a power cut"], "new"),
        ]
        for label, call, pattern, error, status, texts, left in cases:
            with self.subTest(label):
                self.reset()
                self.install_old()
                code, output = self.update(fault=(call, pattern, error))
                self.assertTrue(self.fired(), "the fault was not injected")
                self.assertEqual(code, status, output)
                for text in texts:
                    self.assertIn(text, output)
                installed = os.path.join(self.bin, BINARY)
                self.assertEqual(read(installed), self.new if left == "new" else self.old)
                if left == "new":
                    self.assertEqual(os.stat(installed).st_mode & 0o7777, 0o755)
                self.assertEqual(self.leftovers(), [])
                record = json.loads(read(os.path.join(self.state, f"{BINARY}.last-update.json")))
                self.assertEqual(record["result"], "succeeded" if status == 0 else "failed")
                if status:
                    self.assertIn(texts[-1], record["message"])

    def test_unreadable_installed_build_costs_the_patch_not_the_update(self):
        self.install_old()
        code, output = self.update(fault=("read", f"{self.bin}/{BINARY}", "EIO"), ORVEX_FIRMWARE_DELTA="on")
        self.assertTrue(self.fired())
        self.assertEqual(code, 0, output)
        self.assertIn(f"Patch not used: cannot read the installed build {self.bin}/{BINARY}: ", output)
        self.assertIn("Input/output error; downloading the full build", output)
        self.assertEqual(read(os.path.join(self.bin, BINARY)), self.new)

    def test_unit_is_started_again_when_only_the_directory_flush_fails(self):
        self.install_old("chart-server")
        code, output = self.update("chart-server", fault=("fsync", self.bin, "EIO"))
        self.assertTrue(self.fired())
        self.assertEqual(code, 1, output)
        self.assertIn(f"sync bin dir {self.bin}: Input/output error: the new build is in place at "
                      f"{self.bin}/chart-server but may not survive a power cut", output)
        self.assertIn("chart-server.service was started again", output)
        self.assertNotIn("updated successfully", output)
        with open(os.path.join(self.root, "timeout.log")) as f:
            calls = f.read().splitlines()
        self.assertEqual(calls[0], "180 sudo -n systemctl stop chart-server.service")
        self.assertEqual(calls[-1], "180 sudo -n systemctl start chart-server.service")
        self.assertEqual(read(os.path.join(self.bin, "chart-server")), self.new)

    def test_a_swap_record_that_cannot_be_removed_says_the_build_stays(self):
        self.install_old("chart-server")
        # The state directory's first flush is the record's creation, the
        # second its removal after the window.
        code, output = self.update("chart-server", fault=("fsync", self.state, "EIO"),
                                   ORVEX_EDGE_UPDATER_HEALTH_SECONDS="1", ORVEX_FAULT_SKIP="1")
        self.assertTrue(self.fired())
        self.assertEqual(code, 1, output)
        self.assertIn("'chart-server' was installed and passed its health check, but its swap record was not "
                      f"removed: cannot remove {self.state}/chart-server.intent.json: ", output)
        self.assertEqual(read(os.path.join(self.bin, "chart-server")), self.new)

    def test_faults_in_the_records(self):
        s, m = self.state, self.metrics
        last = f"cannot keep the last update of '{BINARY}': cannot write {s}/{BINARY}.last-update.json: "
        counters = f"cannot keep the counters of '{BINARY}': cannot write {s}/counters.json: "
        metrics = f"cannot write the metrics file {m}/orvex_edge_updater.prom: "
        last_file, counters_file = f"{BINARY}.last-update.json", "counters.json"
        # (what fails, call, path, error, texts the output holds, the record left as it was)
        cases = [
            ("last update written", "write", f"{s}/.{BINARY}.last-update.json.new.*", "EIO",
             [last + f"write {s}/.{BINARY}.last-update.json.new.", ": Input/output error"], last_file),
            ("last update, quota", "write", f"{s}/.{BINARY}.last-update.json.new.*", "EDQUOT",
             [last, ": Disk quota exceeded"], last_file),
            ("counters flushed", "fsync", f"{s}/.counters.json.new.*", "EIO",
             [counters + f"sync {s}/.counters.json.new.", ": Input/output error"], counters_file),
            ("counters renamed", "rename", f"{s}/counters.json", "ENOSPC",
             [counters + f"rename {s}/.counters.json.new.", f" -> {s}/counters.json: No space left on device"],
             counters_file),
            ("state directory flushed", "fsync", s, "EIO",
             [last + f"sync directory {s}: Input/output error",
              counters + f"sync directory {s}: Input/output error"], None),
            ("metrics written", "write", f"{m}/.orvex_edge_updater.prom.new.*", "ENOSPC",
             [metrics + f"write {m}/.orvex_edge_updater.prom.new.", ": No space left on device"], None),
            ("metrics directory flushed", "fsync", m, "EIO", [metrics + f"sync directory {m}: Input/output error"],
             None),
        ]
        for label, call, pattern, error, texts, unchanged in cases:
            with self.subTest(label):
                self.reset()
                self.install_old()
                code, output = self.update()  # records from a run before
                self.assertEqual(code, 0, output)
                before = {n: read(os.path.join(s, n)) for n in os.listdir(s) if n.endswith(".json")}
                self.install_old()
                code, output = self.update(fault=(call, pattern, error))
                self.assertTrue(self.fired())
                # The build is installed and on disk: a record that could
                # not be kept is a warning.
                self.assertEqual(code, 0, output)
                self.assertIn("updated successfully", output)
                for text in texts:
                    self.assertIn(text, output)
                self.assertEqual(read(os.path.join(self.bin, BINARY)), self.new)
                self.assertEqual(self.leftovers(), [])
                for name, text in before.items():
                    now = read(os.path.join(s, name))
                    json.loads(now)
                    if name == unchanged:
                        self.assertEqual(now, text, f"{name} changed though its write failed")


class PublishIoErrors(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.work = self.dir.name
        self.tree = os.path.join(self.work, "tree")
        self.secret, self.public = os.path.join(self.work, "k.sec"), os.path.join(self.work, "k.pub")
        subprocess.run([os.environ["ORVEX_TEST_MINISIGN"], "-G", "-W", "-f", "-p", self.public, "-s", self.secret],
                       check=True, capture_output=True)
        self.builds = []
        for number in (1, 2):
            path = os.path.join(self.work, f"build-{number}")
            with open(path, "wb") as f:
                f.write(crash_states.build(number))
            self.builds.append(path)

    def tearDown(self):
        self.dir.cleanup()

    def publish(self, number, fault=None, log=None):
        env = dict(os.environ)
        if fault:
            env.update(fault_env(*fault, log))
        run = subprocess.run(program("ORVEX_PUBLISH_BINARY") +
                             ["--key", self.secret, self.tree, f"chart-server={self.builds[number - 1]}"],
                             env=env, capture_output=True)
        return run.returncode, (run.stdout + run.stderr).decode(errors="replace")

    def test_faults_in_the_tree(self):
        t = self.tree
        latest = f"{t}/chart-server-latest.firmware"
        cases = [
            ("patch written", "write", f"{t}/.chart-server-latest.from-*", "EIO", 1,
             [f"cannot write {t}/chart-server-latest.from-", f"write {t}/.chart-server-latest.from-",
              "Input/output error"]),
            ("history written, quota", "write", f"{t}/builds/chart-server/.history.new.*", "EDQUOT", 1,
             [f"cannot write {t}/builds/chart-server/history", "Disk quota exceeded"]),
            ("latest object flushed", "fsync", f"{t}/.chart-server-latest.firmware.new.*", "EIO", 1,
             [f"cannot write {latest}", f"sync {t}/.chart-server-latest.firmware.new.", "Input/output error"]),
            ("signature renamed, disk full", "rename", f"{latest}.minisig", "ENOSPC", 1,
             [f"cannot write {latest}.minisig", f"rename {t}/.chart-server-latest.firmware.minisig.new.",
              "No space left on device"]),
            ("tree directory flushed", "fsync", t, "EIO", 1, [f"sync directory {t}", "Input/output error"]),
            ("latest object read", "read", latest, "EIO", 1, [f"cannot read {latest}", "Input/output error"]),
            ("latest object write cut short", "write", f"{t}/.chart-server-latest.firmware.new.*", "short", 0, []),
        ]
        for label, call, pattern, error, status, texts in cases:
            with self.subTest(label):
                shutil.rmtree(self.tree, ignore_errors=True)
                log = os.path.join(self.work, "faults.log")
                if os.path.exists(log):
                    os.remove(log)
                code, output = self.publish(1)
                self.assertEqual(code, 0, output)
                code, output = self.publish(2, fault=(call, pattern, error), log=log)
                self.assertTrue(os.path.exists(log), "the fault was not injected")
                self.assertEqual(code, status, output)
                for text in texts:
                    self.assertIn(text, output)
                self.assertIn(read(latest), (crash_states.build(1), crash_states.build(2)))
                hidden = [os.path.join(d, n) for d, _, names in os.walk(t) for n in names if ".new." in n]
                self.assertEqual(hidden, [])
                # Publishing again finishes what the fault stopped.
                code, output = self.publish(2)
                self.assertEqual(code, 0, output)
                self.assertEqual(read(latest), crash_states.build(2))
                verified = subprocess.run([os.environ["ORVEX_TEST_MINISIGN"], "-V", "-q", "-p", self.public,
                                           "-m", latest], capture_output=True)
                self.assertEqual(verified.returncode, 0, verified.stderr)


if __name__ == "__main__":
    unittest.main()
