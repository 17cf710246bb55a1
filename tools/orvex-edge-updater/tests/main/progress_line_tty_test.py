"""The live download line of a one-shot run, seen through a pseudo-terminal.

The real executable downloads from the loopback firmware server, which sends
the object slowly enough for the line to be redrawn several times. Paths come
from the environment CTest sets:
  ORVEX_BINARY        the orvex-edge-updater executable (built to trust the test CA)
  ORVEX_TEST_SUPPORT  tests/support (firmware_server.py)
  ORVEX_TEST_CA_DIR   the test CA's directory (server.pem, server.key)
"""
import os
import shlex
import pty
import re
import select
import subprocess
import sys
import tempfile
import unittest

ERASE = b"\r\x1b[K"
# One redraw: back to the line start, the figures, clear to the end.
REDRAW = re.compile(rb"\r([0-9.]+ (?:B|KiB|MiB) / 4\.0 MiB  \d+%[^\r\n\x1b]*)\x1b\[K")
STAGING = re.compile(rb"\.tmp\.\d+")


def elf_object(size):
    return b"\x7fELF" + bytes(i % 251 for i in range(size - 4))


def program():
    """The command that runs the updater: through the emulator in a cross
    build (ORVEX_EMULATOR), directly otherwise."""
    return shlex.split(os.environ.get("ORVEX_EMULATOR", "")) + [os.environ["ORVEX_BINARY"]]


class FirmwareServer:
    def __init__(self, objects):
        support = os.environ["ORVEX_TEST_SUPPORT"]
        ca = os.environ["ORVEX_TEST_CA_DIR"]
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(support, "firmware_server.py"), "--dir", objects,
             "--cert", os.path.join(ca, "server.pem"), "--key", os.path.join(ca, "server.key")],
            stdout=subprocess.PIPE)
        self.port = int(self.process.stdout.readline())

    def base_url(self, directives=""):
        return f"https://127.0.0.1:{self.port}/Orvex/{directives}"

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


def read_until_closed(fd):
    """Everything written to a pty's slave side, once every writer is gone."""
    data = b""
    while True:
        ready, _, _ = select.select([fd], [], [], 120)
        if not ready:
            raise AssertionError("no output for 120 s")
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # EIO: the slave side is closed
            return data
        if not chunk:
            return data
        data += chunk


class ProgressLineOnATerminal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        objects = os.path.join(cls.dir.name, "objects")
        os.mkdir(objects)
        with open(os.path.join(objects, "chart-warmer-latest.firmware"), "wb") as f:
            f.write(elf_object(4 * 1024 * 1024))
        cls.server = FirmwareServer(objects)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.dir.cleanup()

    def run_updater(self, stdout_tty, stderr_tty, pace="2", **env):
        """One update of chart-warmer; returns (stdout, stderr, status) as bytes.
        A stream on a terminal is read from the pty; both on one terminal
        arrive together as stdout."""
        full_env = dict(os.environ, HALVORKIN_BIN_DIR=os.path.join(self.dir.name, "bin"),
                        ORVEX_EDGE_UPDATER_STATE_DIR=os.path.join(self.dir.name, "state"), TERM="xterm")
        full_env.update(env)
        full_env = {k: v for k, v in full_env.items() if v is not None}
        argv = program() + ["--binary", "chart-warmer",
                "--base-url", self.server.base_url(f"pace={pace}/")]
        master, slave = pty.openpty()
        try:
            process = subprocess.Popen(argv, env=full_env, stdin=subprocess.DEVNULL,
                                       stdout=slave if stdout_tty else subprocess.PIPE,
                                       stderr=slave if stderr_tty else subprocess.PIPE)
            os.close(slave)
            slave = None
            from_pty = read_until_closed(master)
            out = b"" if stdout_tty else process.stdout.read()
            err = b"" if stderr_tty else process.stderr.read()
            status = process.wait()
            for stream in (process.stdout, process.stderr):
                if stream:
                    stream.close()
        finally:
            os.close(master)
            if slave is not None:
                os.close(slave)
        if stdout_tty:
            out = from_pty
        elif stderr_tty:
            err = from_pty
        return out, err, status

    def without_staging_suffix(self, text):
        return STAGING.sub(b".tmp.N", text)

    def test_line_is_drawn_redrawn_and_erased_and_stdout_is_unchanged(self):
        plain_out, plain_err, plain_status = self.run_updater(stdout_tty=False, stderr_tty=False)
        self.assertEqual((plain_status, plain_err), (0, b""))

        out, err, status = self.run_updater(stdout_tty=False, stderr_tty=True)
        self.assertEqual(status, 0)
        self.assertEqual(self.without_staging_suffix(out), self.without_staging_suffix(plain_out))
        redraws = REDRAW.findall(err)
        self.assertGreaterEqual(len(redraws), 3, err)
        self.assertTrue(any(b" left" in r and b"/s" in r for r in redraws), redraws)
        # Nothing else reaches the terminal: redraws, then one erase at the end.
        self.assertEqual(REDRAW.sub(b"", err), ERASE)
        self.assertTrue(err.endswith(ERASE))

    def test_on_a_shared_terminal_the_line_is_gone_before_the_next_progress_line(self):
        plain_out, _, _ = self.run_updater(stdout_tty=False, stderr_tty=False, pace="0.5")
        screen, _, status = self.run_updater(stdout_tty=True, stderr_tty=True, pace="0.5")
        self.assertEqual(status, 0)
        self.assertRegex(screen, REDRAW)
        # The terminal turns "\n" into "\r\n"; take out the line's own bytes
        # and the progress lines remain, in order, untouched.
        lines = REDRAW.sub(b"", screen).replace(b"\r\n", b"\n")
        self.assertIn(ERASE + b"Staged ", lines)
        lines = lines.replace(ERASE, b"")
        self.assertEqual(self.without_staging_suffix(lines), self.without_staging_suffix(plain_out))

    def test_nothing_is_drawn_for_json_lines_or_a_dumb_terminal(self):
        cases = [
            {"ORVEX_EDGE_UPDATER_PROGRESS_JSONL": "1"},
            {"TERM": "dumb"},
        ]
        for env in cases:
            with self.subTest(env=env):
                out, err, status = self.run_updater(stdout_tty=False, stderr_tty=True, pace="0.5", **env)
                self.assertEqual((status, err), (0, b""))
                self.assertIn(b"chart-warmer", out)

    def test_a_retry_erases_the_line_prints_its_progress_line_and_shows_on_the_line(self):
        # The first answer stops after 1 MiB; with one retry allowed the rest
        # comes (slowly) from where it stopped. Both streams share the terminal.
        base = self.server.base_url("etag=tty/dropfirst=1048576/pace=1/")
        master, slave = pty.openpty()
        env = dict(os.environ, HALVORKIN_BIN_DIR=os.path.join(self.dir.name, "bin"), TERM="xterm",
                   ORVEX_FIRMWARE_DOWNLOAD_RETRIES="1")
        process = subprocess.Popen(program() + ["--binary", "chart-warmer", "--base-url", base],
                                   env=env, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
        os.close(slave)
        screen = read_until_closed(master)
        os.close(master)
        self.assertEqual(process.wait(), 0, screen)
        self.assertIn(ERASE + b"Download stopped after 1048576 of 4194304 bytes (", screen)
        self.assertIn(b"1.0 MiB / 4.0 MiB  cut off; retry 1/1 in 1 s\x1b[K", screen)
        self.assertRegex(screen, rb"\r[0-9.]+ MiB / 4\.0 MiB  \d+%[^\r\n\x1b]*  retry 1/1\x1b\[K")
        self.assertIn(ERASE + b"Staged 4194304 bytes", screen)

    def test_a_failed_download_erases_the_line_before_the_error(self):
        # The body stops short: the line was drawn, then the error follows
        # on a clean line.
        base = self.server.base_url("short=100000/")
        master, slave = pty.openpty()
        env = dict(os.environ, HALVORKIN_BIN_DIR=os.path.join(self.dir.name, "bin"),
                        ORVEX_EDGE_UPDATER_STATE_DIR=os.path.join(self.dir.name, "state"), TERM="xterm")
        process = subprocess.Popen(program() + ["--binary", "chart-warmer", "--base-url", base],
                                   env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        err = read_until_closed(master)
        os.close(master)
        process.stdout.close()
        self.assertEqual(process.wait(), 1)
        self.assertRegex(err, REDRAW)
        message = REDRAW.sub(b"", err)
        self.assertTrue(message.startswith(ERASE + b"reading response body: "), message)


if __name__ == "__main__":
    unittest.main()
