#!/usr/bin/python3
"""Scenarios of the device test bed, against a booted container.

scripts/device-test makes the container (a Debian 12 root booted with
systemd-nspawn) and starts the loopback firmware server, then runs this with
the container's PID 1 as seen from this machine. Commands run inside with
`nsenter -t PID1 -a`; the gRPC service is called from here through the
example HMI client, since the container shares this machine's network.

Set-up: the user pi, the bin directory with four programs (copies of the
container's `sleep`, run as `sleep infinity`), four units for the
unit-managed binaries (chart-server.service with a slow ExecStop=, so that
its swap takes a few seconds), then the package installed with
`apt-get install` and its dependencies from the Debian mirror.

Each scenario prints what it did and PASS or FAIL with the reason; the last
line is the tally. A build is a copy of one of the container's programs
with a few bytes appended that name it (an ELF file runs the same with
trailing data), so that every update installs a file with a hash of its own.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", "..", "..", ".."))
HMI_CLIENT = os.path.join(REPO, "examples", "hmi-client", "hmi_client.py")

BIN_DIR = "/data/halvorkin/bin"
SERVICE = "orvex-edge-updater.service"
ADDRESS = "127.0.0.1:50054"
LISTENING_LINE = "orvex-edge-updater gRPC listening on http://127.0.0.1:50054"
# The unit-managed binaries and their units, as the catalogue has them.
UNITS = {
    "orvex-lookup": "orvex-lookup.service",
    "orvex-guide-server": "orvex-guide.service",
    "chart-server": "chart-server.service",
    "fleet-agent": "fleet-agent.service",
}
# Its stop takes this long, which leaves time to act while a swap waits for it.
SLOW_STOP_BINARY = "chart-server"
SLOW_STOP_SECONDS = 3
# The polkit pass: the packaged example drop-in, where an administrator puts
# it, and the packaged rule.
POLKIT_DROP_IN = "/usr/share/doc/orvex-edge-updater/examples/polkit-sandbox.conf"
POLKIT_DROP_IN_INSTALLED = "/etc/systemd/system/orvex-edge-updater.service.d/polkit-sandbox.conf"
POLKIT_RULE = "/usr/share/polkit-1/rules.d/orvex-edge-updater.rules"
# Under emulation only: what qemu-user cannot do of the packaged unit's sandbox.
EMULATED_DROP_INS = ("/etc/systemd/system/orvex-edge-updater.service.d/emulated.conf",
                     "/etc/systemd/system/orvex-edge-updater-check.service.d/emulated.conf")
# The highest `systemd-analyze security` exposure each mode may have.
MOST_EXPOSED = {"sudo": 6.5, "polkit": 1.5}
# How long a unit may take to reach a state the scenario waits for. Generous:
# these are bounds on waiting, never measurements.
SETTLE_SECONDS = 20
# The health window scenarios: the binary they update, the window of the
# rollback scenario, and where the updater keeps its swap records.
HEALTH_BINARY = "orvex-lookup"
HEALTH_SECONDS = 5
STATE_DIR = "/var/lib/orvex-edge-updater"
# A build that exits one second after it started (see exits_after_a_second.c).
EXITING_BUILD_SOURCE = os.path.join(HERE, "exits_after_a_second.c")
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class Failure(Exception):
    """A scenario's expectation did not hold; the message says which."""


def say(text):
    print(text, flush=True)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class Device:
    """The booted container, driven with nsenter from this machine."""

    def __init__(self, pid1, emulated=False):
        self.pid1 = str(pid1)
        # Programs run under qemu-user: /proc/<pid>/exe names the emulator.
        self.emulated = emulated

    def run(self, *argv, user=None, check=True, timeout=60, stdin=None):
        command = ["nsenter", "-t", self.pid1, "-a", "--"]
        if user:
            command += ["runuser", "-u", user, "--", "env", "HOME=/home/" + user]
        command += list(argv)
        # A clean environment: nothing of this machine's leaks into the device.
        done = subprocess.run(command, input=stdin, capture_output=True, timeout=timeout,
                              env={"PATH": PATH, "LANG": "C.UTF-8", "HOME": "/root"})
        result = subprocess.CompletedProcess(argv, done.returncode, done.stdout.decode("utf-8", "replace"),
                                             done.stderr.decode("utf-8", "replace"))
        if check and result.returncode != 0:
            raise Failure(f"`{' '.join(argv)}`{' as ' + user if user else ''} exited {result.returncode}: "
                          f"{(result.stderr or result.stdout).strip()}")
        return result

    def popen(self, *argv, user=None):
        """Starts argv inside without waiting; its output is read line by line as it comes."""
        command = ["nsenter", "-t", self.pid1, "-a", "--"]
        if user:
            command += ["runuser", "-u", user, "--", "env", "HOME=/home/" + user]
        command += list(argv)
        return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env={"PATH": PATH, "LANG": "C.UTF-8", "HOME": "/root"})

    def write(self, path, data, mode="0644"):
        self.run("install", "-D", "-m", mode, "/dev/stdin", path, stdin=data)

    def read(self, path):
        return subprocess.run(["nsenter", "-t", self.pid1, "-a", "--", "cat", path], capture_output=True,
                              check=True, timeout=30).stdout

    def exists(self, path):
        return self.run("test", "-e", path, check=False).returncode == 0

    def file_hash(self, path):
        return self.run("sha256sum", path).stdout.split()[0]

    def program(self, pid):
        """The program process `pid` runs: its path as the process sees it, and a path
        that reads that very file (its hash is the running build's). Under emulation
        /proc/<pid>/exe is the emulator, so the program is the first file mapped that is
        neither the emulator nor a shared library, read through /proc/<pid>/map_files."""
        exe = self.run("readlink", f"/proc/{pid}/exe").stdout.strip()
        if not self.emulated:
            return exe, f"/proc/{pid}/exe"
        for line in self.run("cat", f"/proc/{pid}/maps").stdout.splitlines():
            fields = line.split(maxsplit=5)
            if len(fields) < 6 or not fields[5].startswith("/") or fields[5].startswith("/dev/"):
                continue
            path = fields[5]
            if path == exe or ".so" in os.path.basename(path):
                continue
            return path, f"/proc/{pid}/map_files/{fields[0]}"
        raise Failure(f"process {pid} maps no program but the emulator {exe}")

    def show(self, unit, *properties):
        out = self.run("systemctl", "show", "--property=" + ",".join(properties), unit).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def state(self, unit):
        return self.show(unit, "ActiveState")["ActiveState"]

    def main_pid(self, unit):
        return int(self.show(unit, "MainPID")["MainPID"])

    def main_start(self, unit):
        """When the unit's main process started, on CLOCK_MONOTONIC (shared with this machine), in seconds."""
        return int(self.show(unit, "ExecMainStartTimestampMonotonic")["ExecMainStartTimestampMonotonic"]) / 1e6

    def wait_for(self, what, probe, limit=SETTLE_SECONDS):
        """Polls probe() until it returns something true; fails naming `what` and the last value."""
        end = time.monotonic() + limit
        while True:
            value = probe()
            if value:
                return value
            if time.monotonic() > end:
                raise Failure(f"{what}: still not so after {limit} s")
            time.sleep(0.1)

    def wait_for_state(self, unit, states, limit=SETTLE_SECONDS):
        last = {}

        def probe():
            last.update(self.show(unit, "ActiveState", "SubState"))
            return last["ActiveState"] in states

        try:
            self.wait_for(unit, probe, limit)
        except Failure:
            raise Failure(f"{unit} is {last.get('ActiveState')} ({last.get('SubState')}) after {limit} s, "
                          f"not {' or '.join(states)}")
        return last["ActiveState"]


class Bed:
    """What the scenarios share: the device, the firmware objects, the package."""

    def __init__(self, args):
        self.device = Device(args.pid1, args.emulated)
        # The device's C compiler, for the build that exits (static).
        self.cc = args.cc
        self.root = args.root
        self.package = args.package
        self.objects = args.objects
        self.base_url = args.base_url
        self.nginx_tree = args.nginx_tree
        self.nginx_url = args.nginx_url
        self.nginx_log = args.nginx_log
        self.make_patch = args.make_patch
        self.publisher = args.publish
        self.builds = 0

    # -- firmware ---------------------------------------------------------

    def publish(self, binary, program="sleep", program_path=None):
        """Serves a new build of `binary` (the container's `program`, or the file at
        `program_path` here, plus a name); returns its hash."""
        self.builds += 1
        with open(program_path or os.path.join(self.root, "usr", "bin", program), "rb") as f:
            data = f.read() + f"\norvex test build {self.builds} of {binary}\n".encode()
        path = os.path.join(self.objects, binary + "-latest.firmware")
        with open(path + ".new", "wb") as f:
            f.write(data)
        os.rename(path + ".new", path)
        return sha256(data)

    # -- the updater, as automation and as the HMI call it ------------------

    def one_shot(self, binary, health_seconds=None, user="pi", env=()):
        return self.device.run(*self.one_shot_command(binary, health_seconds, env), user=user, check=False,
                               timeout=300)

    def one_shot_command(self, binary, health_seconds=None, env=()):
        window = [] if health_seconds is None else [f"ORVEX_EDGE_UPDATER_HEALTH_SECONDS={health_seconds}"]
        return ["env", *env, *window, "/usr/bin/orvex-edge-updater", "--binary", binary, "--base-url", self.base_url]

    def start_one_shot(self, binary, health_seconds):
        """A one-shot update as pi whose progress lines are taken with the time each arrived."""
        return StreamedRun(self.device.popen(*self.one_shot_command(binary, health_seconds), user="pi"),
                           self.device.emulated)

    def exiting_build(self):
        """The build that exits after a second, compiled here (static: it needs nothing of the container)."""
        if not hasattr(self, "_exiting_build"):
            work = tempfile.mkdtemp(prefix="orvex-device-build-")
            try:
                program = os.path.join(work, "exits-after-a-second")
                subprocess.run([self.cc, "-static", "-Os", "-o", program, EXITING_BUILD_SOURCE], check=True,
                               capture_output=True, timeout=120)
                with open(program, "rb") as f:
                    self._exiting_build = f.read()
            except subprocess.CalledProcessError as e:
                raise Failure(f"{self.cc} could not build {EXITING_BUILD_SOURCE}: {e.stderr.decode(errors='replace')}")
            finally:
                shutil.rmtree(work, ignore_errors=True)
        return self._exiting_build

    def publish_exiting_build(self, binary):
        work = tempfile.mkdtemp(prefix="orvex-device-build-")
        try:
            path = os.path.join(work, "program")
            with open(path, "wb") as f:
                f.write(self.exiting_build())
            return self.publish(binary, program_path=path)
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def main_process_exit(self, unit, before):
        """When systemd last logged `unit`'s main process exiting before `before`
        (CLOCK_MONOTONIC seconds, the journal's own monotonic stamp); None if never."""
        out = self.device.run("journalctl", "--no-pager", "-o", "json", "-u", unit).stdout
        times = []
        for line in out.splitlines():
            entry = json.loads(line) if line.strip() else {}
            message = entry.get("MESSAGE")
            if isinstance(message, str) and "Main process exited" in message:
                when = int(entry.get("__MONOTONIC_TIMESTAMP", "0")) / 1e6
                if when < before:
                    times.append(when)
        return max(times) if times else None

    def service_lines(self, pid, containing):
        """Lines of the service's process `pid` in the journal (either stream) that contain `containing`."""
        out = self.device.run("journalctl", "--no-pager", "-o", "json", "-u", SERVICE).stdout
        entries = [json.loads(line) for line in out.splitlines() if line.strip()]
        return [e.get("MESSAGE") for e in entries
                if e.get("_PID") == str(pid) and isinstance(e.get("MESSAGE"), str) and containing in e["MESSAGE"]]

    def hmi_client(self, *args):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        return [sys.executable, HMI_CLIENT, *args, "--address", ADDRESS, "--json"], env

    def start_run_update(self, binary, base_url=None):
        command, env = self.hmi_client("update", binary, "--base-url", base_url or self.base_url)
        return subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def finish_run_update(self, client, limit=120):
        """What the caller of RunUpdate was told: (final message or None, the stream, stderr)."""
        try:
            out, err = client.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            client.kill()
            out, err = client.communicate()
            err += f"\n(no end of the call within {limit} s)"
        messages = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
        final = next((m for m in messages if m.get("kind") == 3), None)
        return final, messages, err.strip()

    def run_update(self, binary):
        """RunUpdate of `binary` through the service, to its end: (final message, the stream)."""
        final, messages, err = self.finish_run_update(self.start_run_update(binary))
        if final is None:
            raise Failure(f"RunUpdate {binary}: no final result, client said {err!r}")
        return final, messages

    def exposure(self, mode):
        """`systemd-analyze security` of the service: its overall exposure, checked against the mode's bound."""
        out = self.device.run("systemd-analyze", "security", "--no-pager", SERVICE, check=False).stdout
        found = re.search(r"Overall exposure level for \S+: ([0-9.]+) (\S+)", out)
        if not found:
            raise Failure(f"systemd-analyze security printed no overall exposure: {out.strip()[-300:]!r}")
        score = float(found.group(1))
        if score > MOST_EXPOSED[mode]:
            raise Failure(f"systemd-analyze security {SERVICE} in {mode} mode: {score} {found.group(2)}, "
                          f"above {MOST_EXPOSED[mode]}")
        say(f"  systemd-analyze security {SERVICE} ({mode} mode): {score} {found.group(2)} "
            f"(at most {MOST_EXPOSED[mode]})")
        return score

    def health(self):
        command, env = self.hmi_client("health")
        done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            return None
        return json.loads(done.stdout)

    def wait_healthy(self):
        return self.device.wait_for(f"GetHealth on {ADDRESS}", self.health)

    def set_service_environment(self, lines):
        """Adds `lines` to the packaged settings file as installed (none: puts it back as it was)
        and restarts the service to read it."""
        device = self.device
        if not hasattr(self, "_packaged_settings"):
            self._packaged_settings = device.read("/etc/default/orvex-edge-updater")
        added = "".join(line + "\n" for line in lines).encode()
        device.write("/etc/default/orvex-edge-updater", self._packaged_settings + added)
        device.run("systemctl", "restart", SERVICE, timeout=120)
        device.wait_for_state(SERVICE, ("active",))
        self.wait_healthy()

    def service_stdout(self):
        """The lines the service's current process wrote to standard output, from the journal."""
        pid = str(self.device.main_pid(SERVICE))
        out = self.device.run("journalctl", "--no-pager", "-o", "json", "-u", SERVICE).stdout
        entries = [json.loads(line) for line in out.splitlines() if line.strip()]
        return [e.get("MESSAGE") for e in entries if e.get("_TRANSPORT") == "stdout" and e.get("_PID") == pid]

    # -- checks -----------------------------------------------------------

    def assert_running_build(self, binary, expected_hash, old_pid):
        """The unit runs a new process whose program is the file installed, with the served build's hash."""
        device = self.device
        unit = UNITS[binary]
        path = f"{BIN_DIR}/{binary}"
        device.wait_for_state(unit, ("active",))
        pid = device.main_pid(unit)
        if pid == old_pid:
            raise Failure(f"{unit} still runs its old process {pid}: it was not restarted")
        exe, program = device.program(pid)
        if exe != path:
            raise Failure(f"{unit}'s process {pid} runs {exe!r}, not {path}")
        running = device.file_hash(program)
        on_disk = device.file_hash(path)
        if on_disk != expected_hash:
            raise Failure(f"{path} is not the served build (sha256 {on_disk}, served {expected_hash})")
        if running != expected_hash:
            raise Failure(f"{unit}'s process {pid} runs a program with sha256 {running}, "
                          f"not the installed build {expected_hash}")
        say(f"  {unit}: process {old_pid} -> {pid}, running {path}, sha256 {running[:16]}… = served")

    def ensure_baseline(self):
        """The service and the slow unit running, whatever a previous scenario left."""
        device = self.device
        for unit in (SERVICE, UNITS[SLOW_STOP_BINARY]):
            if device.state(unit) != "active":
                device.run("systemctl", "reset-failed", unit, check=False)
                device.run("systemctl", "start", unit, check=False, timeout=240)
        device.wait_for_state(SERVICE, ("active",))
        device.wait_for_state(UNITS[SLOW_STOP_BINARY], ("active",))
        self.wait_healthy()


class StreamedRun:
    """A running one-shot update: each line of its standard output with the
    CLOCK_MONOTONIC time it arrived here (the container shares the clock)."""

    def __init__(self, process, emulated=False):
        self.process = process
        # Under emulation the command line starts with the emulator and the
        # program's path, as binfmt_misc hands them over.
        self.argv_start = 2 if emulated else 0
        self.lines = []
        self.arrived = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self.arrived:
                self.lines.append((time.monotonic(), line.rstrip("\n")))
                self.arrived.notify_all()
        with self.arrived:
            self.arrived.notify_all()

    def wait_for_line(self, containing, limit=60):
        """The time and text of the first line containing `containing`; fails after `limit` s or at the end."""
        end = time.monotonic() + limit
        with self.arrived:
            while True:
                found = next((entry for entry in self.lines if containing in entry[1]), None)
                if found:
                    return found
                left = end - time.monotonic()
                if left <= 0 or (not self.reader.is_alive() and self.process.poll() is not None):
                    raise Failure(f"no progress line with {containing!r} (lines so far: "
                                  f"{[text for _, text in self.lines]})")
                self.arrived.wait(min(left, 0.5))

    def updater_pid(self, binary):
        """The updater's own process, as this machine sees it: the descendant of
        the nsenter started here that runs `orvex-edge-updater --binary BINARY`."""
        def parent(pid):
            with open(f"/proc/{pid}/status") as f:
                return int(next(line.split()[1] for line in f if line.startswith("PPid:")))

        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
                start = self.argv_start
                if argv[start:start + 3] != [b"/usr/bin/orvex-edge-updater", b"--binary", binary.encode()]:
                    continue
                pid = int(entry)
                while pid > 1 and pid != self.process.pid:
                    pid = parent(pid)
            except (OSError, StopIteration, ValueError):
                continue
            if pid == self.process.pid:
                found.append(int(entry))
        if len(found) != 1:
            raise Failure(f"expected one updater process under {self.process.pid}, found {found}")
        return found[0]

    def finish(self, limit=120):
        """(exit status, standard output lines, standard error)."""
        try:
            self.process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure(f"the one-shot update did not end within {limit} s")
        self.reader.join(timeout=10)
        err = self.process.stderr.read()
        return self.process.returncode, [text for _, text in self.lines], err.strip()


# --- set-up -------------------------------------------------------------------

def unit_file(binary):
    lines = [
        "[Unit]",
        f"Description=test bed stand-in for {binary}",
        "[Service]",
        "Type=simple",
        f"ExecStart={BIN_DIR}/{binary} infinity",
    ]
    if binary == SLOW_STOP_BINARY:
        lines.append(f"ExecStop=/usr/bin/sleep {SLOW_STOP_SECONDS}")
    lines += ["[Install]", "WantedBy=multi-user.target", ""]
    return "\n".join(lines).encode()


def set_up(bed):
    device = bed.device
    step = time.monotonic()
    device.run("useradd", "--create-home", "--user-group", "--shell", "/bin/bash", "pi")
    device.run("install", "-d", "-o", "pi", "-g", "pi", "-m", "0755", BIN_DIR)
    sleep_program = device.read("/usr/bin/sleep")
    for binary, unit in UNITS.items():
        device.write(f"{BIN_DIR}/{binary}", sleep_program, mode="0755")
        device.write(f"/etc/systemd/system/{unit}", unit_file(binary))
    device.run("systemctl", "daemon-reload")
    device.run("systemctl", "enable", "--now", *UNITS.values())
    for unit in UNITS.values():
        device.wait_for_state(unit, ("active",))
    say(f"set-up: user pi, {BIN_DIR} owned by pi, units {', '.join(UNITS.values())} active "
        f"({UNITS[SLOW_STOP_BINARY]} stops in {SLOW_STOP_SECONDS} s) "
        f"[{time.monotonic() - step:.1f} s]")

    if device.emulated:
        # An emulated systemd cannot give a service an IPC namespace of its own
        # (qemu-user answers EIO), so the unit would never start.
        for drop_in in EMULATED_DROP_INS:
            device.write(drop_in, b"[Service]\nPrivateIPC=no\n")
            say(f"set-up: {drop_in}: PrivateIPC=no (qemu-user cannot set up an IPC namespace)")

    step = time.monotonic()
    apt = ["apt-get", "-q", "-o", "DPkg::Lock::Timeout=120"]
    device.run(*apt, "update", timeout=300)
    installed = device.run("env", "DEBIAN_FRONTEND=noninteractive", *apt, "install", "-y", "--no-install-recommends",
                           bed.package, timeout=600)
    newly = next((line for line in installed.stdout.splitlines() if "newly installed" in line), "").strip()
    say(f"set-up: apt-get install {bed.package}: {newly} [{time.monotonic() - step:.1f} s]")


# --- scenarios ----------------------------------------------------------------

def service_runs_as_pi_and_answers(bed):
    """The service is enabled, active as pi, answers GetHealth; its listening line is in the journal."""
    device = bed.device
    enabled = device.run("systemctl", "is-enabled", SERVICE, check=False).stdout.strip()
    if enabled != "enabled":
        raise Failure(f"{SERVICE} is {enabled!r} after apt-get install, not enabled")
    device.wait_for_state(SERVICE, ("active",))
    pid = device.main_pid(SERVICE)
    status = device.run("cat", f"/proc/{pid}/status").stdout
    uid = next(line.split()[1] for line in status.splitlines() if line.startswith("Uid:"))
    pi_uid = device.run("id", "-u", "pi").stdout.strip()
    if uid != pi_uid:
        raise Failure(f"{SERVICE}'s process {pid} runs as uid {uid}, not pi ({pi_uid})")
    answer = bed.wait_healthy()
    if not answer.get("ok") or answer.get("service") != "orvex-edge-updater gRPC":
        raise Failure(f"GetHealth answered {answer}")
    say(f"  active as pi (uid {uid}, process {pid}); GetHealth: {answer['service']} {answer.get('version')} ok")
    lines = device.wait_for("the listening line in journalctl -u orvex-edge-updater", bed.service_stdout, limit=10)
    if lines != [LISTENING_LINE]:
        raise Failure(f"the service's standard output in the journal is {lines}, not only [{LISTENING_LINE!r}]")
    say(f"  journalctl -u orvex-edge-updater, standard output: {lines[0]!r}")
    # Every later scenario up to the polkit pass runs under the unit's
    # sandbox as packaged; say how tight it is.
    bed.exposure("sudo")


def one_shot_update_as_pi(bed):
    """A one-shot update run as pi replaces orvex-lookup's program through real sudo and systemctl."""
    binary = "orvex-lookup"
    served = bed.publish(binary)
    old_pid = bed.device.main_pid(UNITS[binary])
    done = bed.one_shot(binary)
    if done.returncode != 0:
        raise Failure(f"orvex-edge-updater --binary {binary} as pi exited {done.returncode}: "
                      f"{(done.stderr or done.stdout).strip()}")
    say(f"  orvex-edge-updater --binary {binary} as pi: exit 0, last line {done.stdout.splitlines()[-1]!r}")
    bed.assert_running_build(binary, served, old_pid)


def sudo_rule_grants_only_stop_and_start(bed):
    """The packaged sudoers rule, through the real sudo: pi may stop and start the four units and do nothing else."""
    device = bed.device
    allowed = ["systemctl", "start", "chart-server.service"]  # already active: changes nothing
    refused = [
        ["systemctl", "restart", "chart-server.service"],
        ["systemctl", "stop", SERVICE],
        ["systemctl", "start", "chart-server.service", "--no-block"],
        ["systemctl", "stop", "dbus.service"],
        ["/usr/bin/id", "-u"],
    ]
    done = device.run("sudo", "-n", *allowed, user="pi", check=False)
    if done.returncode != 0:
        raise Failure(f"pi may not run `sudo -n {' '.join(allowed)}`: {done.stderr.strip()}")
    for command in refused:
        done = device.run("sudo", "-n", *command, user="pi", check=False)
        if done.returncode == 0:
            raise Failure(f"pi may run `sudo -n {' '.join(command)}`, which the rule must not grant")
    say(f"  allowed: sudo -n {' '.join(allowed)}; refused: "
        + "; ".join("sudo -n " + " ".join(command) for command in refused))


def run_update_through_the_service(bed):
    """RunUpdate through the service replaces fleet-agent's program; nothing more on its standard output."""
    binary = "fleet-agent"
    served = bed.publish(binary)
    old_pid = bed.device.main_pid(UNITS[binary])
    final, _, err = bed.finish_run_update(bed.start_run_update(binary))
    if final is None or not final.get("success") or final.get("exit_code", 0) != 0:
        raise Failure(f"RunUpdate {binary}: final result {final}, client said {err!r}")
    say(f"  RunUpdate {binary}: success, {final.get('message')!r}")
    bed.assert_running_build(binary, served, old_pid)
    lines = bed.service_stdout()
    if lines != [LISTENING_LINE]:
        raise Failure(f"after RunUpdate the service's standard output in the journal is {lines}, "
                      f"not only the listening line")


def bad_build_left_installed(device, binary, served):
    """Waits for the unit of a build that exits 1 to fail; checks that build is on disk; gives what systemd shows."""
    unit = UNITS[binary]
    # Type=simple: `systemctl start` returns once the process is forked, so
    # the unit's fate shows only afterwards.
    device.wait_for_state(unit, ("failed", "inactive"))
    shown = device.show(unit, "ActiveState", "SubState", "Result", "ExecMainStatus")
    on_disk = device.file_hash(f"{BIN_DIR}/{binary}")
    if on_disk != served:
        raise Failure(f"{BIN_DIR}/{binary} is not the served bad build (sha256 {on_disk})")
    if shown["ExecMainStatus"] != "1":
        raise Failure(f"{unit}'s program ended with status {shown['ExecMainStatus']}, not the bad build's 1")
    return shown


def bad_build(bed):
    """A build that exits 1 at once: records what the caller is told and the state the unit is left in."""
    binary = "orvex-guide-server"
    unit = UNITS[binary]
    device = bed.device
    served = bed.publish(binary, program="false")
    done = bed.one_shot(binary)
    shown = bad_build_left_installed(device, binary, served)
    told = (done.stdout.strip().splitlines() or [""])[-1]
    error = done.stderr.strip()
    say(f"  recorded: the caller was told exit {done.returncode}"
        f"{', ' + repr(told) if told else ''}{', stderr ' + repr(error) if error else ''}")
    say(f"  recorded: {unit} is left {shown['ActiveState']} ({shown['SubState']}, Result={shown['Result']}, "
        f"ExecMainStatus={shown['ExecMainStatus']}), the bad build installed")


def ensure_unit_active(device, unit):
    if device.state(unit) != "active":
        device.run("systemctl", "reset-failed", unit, check=False)
        device.run("systemctl", "start", unit, check=False, timeout=120)
    device.wait_for_state(unit, ("active",))


def running_hash(device, unit):
    device.wait_for_state(unit, ("active",))
    return device.file_hash(device.program(device.main_pid(unit))[1])


def health_window_rolls_back_a_build_that_exits(bed):
    """With a health window, a build that exits after a second is rolled back: the unit runs the previous build again."""
    device = bed.device
    binary = HEALTH_BINARY
    unit = UNITS[binary]
    ensure_unit_active(device, unit)
    previous = device.file_hash(f"{BIN_DIR}/{binary}")
    if running_hash(device, unit) != previous:
        raise Failure(f"{unit} does not run the installed build before the scenario")
    old_pid = device.main_pid(unit)
    bed.publish_exiting_build(binary)
    run = bed.start_one_shot(binary, HEALTH_SECONDS)
    failed_at, failed_line = run.wait_for_line("failed its health check")
    code, lines, err = run.finish()
    if code == 0:
        raise Failure(f"the update of a build that exits reported success: {lines[-1:]}")
    if "rolled back to the previous build" not in err:
        raise Failure(f"exit {code}, but the error does not say the build was rolled back: {err!r}")
    say(f"  ORVEX_EDGE_UPDATER_HEALTH_SECONDS={HEALTH_SECONDS} orvex-edge-updater --binary {binary} as pi: "
        f"exit {code}")
    say(f"  progress: {failed_line!r}")
    say(f"  stderr: {err!r}")
    pid = device.main_pid(unit)
    if pid in (0, old_pid):
        raise Failure(f"{unit}'s main PID is {pid} after the rollback (before the update: {old_pid})")
    running = running_hash(device, unit)
    on_disk = device.file_hash(f"{BIN_DIR}/{binary}")
    if running != previous or on_disk != previous:
        raise Failure(f"after the rollback {unit}'s process {pid} runs sha256 {running}, the file is {on_disk}; "
                      f"the previous build was {previous}")
    restarted = device.main_start(unit)
    say(f"  {unit}: process {old_pid} -> {pid}, running sha256 {running[:16]}… = the previous build "
        f"(on disk too)")
    exited = bed.main_process_exit(unit, before=failed_at)
    say(f"  measured: failed check reported -> previous build's process started: {restarted - failed_at:.2f} s"
        + (f"; the exiting build's exit -> failed check reported: {failed_at - exited:.2f} s, "
           f"-> previous build's process started: {restarted - exited:.2f} s" if exited else ""))
    if device.exists(f"{STATE_DIR}/{binary}.intent.json"):
        raise Failure(f"the swap record {STATE_DIR}/{binary}.intent.json is left after the rollback")


def health_window_costs_its_length(bed):
    """A good build's update with a 10 s window against one without: the window is what it adds."""
    device = bed.device
    binary = HEALTH_BINARY
    unit = UNITS[binary]
    took = {}
    for seconds in (0, 10):
        ensure_unit_active(device, unit)
        served = bed.publish(binary)
        old_pid = device.main_pid(unit)
        start = time.monotonic()
        done = bed.one_shot(binary, health_seconds=seconds)
        took[seconds] = time.monotonic() - start
        if done.returncode != 0:
            raise Failure(f"with a {seconds} s window the update exited {done.returncode}: {done.stderr.strip()}")
        watched = any("health window" in line for line in done.stdout.splitlines())
        if watched != (seconds > 0):
            raise Failure(f"with ORVEX_EDGE_UPDATER_HEALTH_SECONDS={seconds} the unit was "
                          f"{'' if watched else 'not '}watched: {done.stdout.strip()!r}")
        bed.assert_running_build(binary, served, old_pid)
    say(f"  measured: one-shot update of {binary}: {took[0]:.2f} s without a window, {took[10]:.2f} s with 10 s "
        f"(+{took[10] - took[0]:.2f} s)")


def killed_inside_the_window_is_finished_by_the_next_start(bed):
    """kill -9 of the updater inside the window: the service's next start keeps a running build or restores the previous one."""
    device = bed.device
    binary = HEALTH_BINARY
    unit = UNITS[binary]
    record = f"{STATE_DIR}/{binary}.intent.json"
    cases = [
        # (label, publish the build, which build must run afterwards, what the service says)
        ("the new build keeps running", lambda: bed.publish(binary), "new", "its unit runs"),
        ("the new build exits", lambda: bed.publish_exiting_build(binary), "previous",
         "the previous build was put back and started"),
    ]
    for label, publish, expected, outcome in cases:
        say(f"  case: {label}")
        ensure_unit_active(device, unit)
        previous = device.file_hash(f"{BIN_DIR}/{binary}")
        served = publish()
        # A window far longer than the scenario: the kill always falls inside it.
        run = bed.start_one_shot(binary, 120)
        run.wait_for_line("health window")
        updater = run.updater_pid(binary)
        os.kill(updater, signal.SIGKILL)
        code, _, _ = run.finish()
        if not device.exists(record):
            raise Failure(f"no swap record {record} after kill -9 of the updater (exit {code}) inside its window")
        say(f"    kill -9 of the updater (process {updater} here) inside its window; {record} is left")
        if expected == "previous":
            device.wait_for_state(unit, ("failed", "inactive"))
        restart_at = time.monotonic()
        device.run("systemctl", "restart", SERVICE, timeout=120)
        device.wait_for_state(SERVICE, ("active",))
        service_pid = device.main_pid(SERVICE)
        lines = device.wait_for(f"the recovery line in journalctl -u {SERVICE}",
                                lambda: bed.service_lines(service_pid, "an update was interrupted during its swap"))
        say(f"    {SERVICE} restarted; it said: {lines[0]!r}")
        if outcome not in lines[0] or f"'{binary}'" not in lines[0]:
            raise Failure(f"the service said {lines[0]!r}, expected {outcome!r}")
        want = served if expected == "new" else previous
        running = running_hash(device, unit)
        if running != want or device.file_hash(f"{BIN_DIR}/{binary}") != want:
            raise Failure(f"{unit} runs sha256 {running}, not the {expected} build {want}")
        if device.exists(record):
            raise Failure(f"{record} is still there after the service's start finished the swap")
        if expected == "previous":
            say(f"    measured: service restart -> previous build's process started: "
                f"{device.main_start(unit) - restart_at:.2f} s")
        say(f"    {unit} runs the {expected} build (sha256 {running[:16]}…); the record is gone")
        bed.wait_healthy()


def swap_interrupted(bed, action, command, service_after):
    """Runs `command` inside while a RunUpdate has chart-server's stop in progress.

    Afterwards that unit must run again, running the build on disk, and the
    RunUpdate caller must have received the plan's final result.
    """
    device = bed.device
    binary = SLOW_STOP_BINARY
    unit = UNITS[binary]
    bed.ensure_baseline()
    served = bed.publish(binary)
    old_pid = device.main_pid(unit)
    client = bed.start_run_update(binary)
    try:
        device.wait_for_state(unit, ("deactivating",))
        say(f"  RunUpdate {binary}: {unit} is stopping for its swap; now `{action}`")
        done = device.run(*command, check=False, timeout=300)
        say(f"  `{action}` exited {done.returncode}")
        try:
            device.wait_for_state(unit, ("active",))
        except Failure as e:
            final, _, err = bed.finish_run_update(client, limit=10)
            raise Failure(f"{e}: after `{action}` during its swap nothing started it again "
                          f"(the caller was told: {final.get('message') if final else err!r})")
        pid = device.main_pid(unit)
        running = device.file_hash(device.program(pid)[1])
        on_disk = device.file_hash(f"{BIN_DIR}/{binary}")
        if running != on_disk:
            raise Failure(f"{unit} runs a build (sha256 {running}) other than the one installed ({on_disk})")
        which = "the served build" if on_disk == served else "the previous build"
        say(f"  {unit} active again (process {old_pid} -> {pid}), running {which}, the file on disk")
        # The plan ran to its end before the process did, so its caller
        # hears how it ended instead of a cut stream.
        final, _, err = bed.finish_run_update(client)
        if final is None:
            raise Failure(f"the RunUpdate caller got no final result, its stream was cut: {err!r}")
        say(f"  the caller was told: success={final.get('success')}, {final.get('message')!r}")
        if service_after:
            device.wait_for_state(SERVICE, ("active",))
            bed.wait_healthy()
            say(f"  {SERVICE} active and answering again")
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()


def stop_during_swap(bed):
    """`systemctl stop` of the service mid-swap: the unit runs again, the caller gets the final result."""
    swap_interrupted(bed, "systemctl stop orvex-edge-updater", ["systemctl", "stop", SERVICE], service_after=False)


def restart_during_swap(bed):
    """`systemctl restart` of the service mid-swap: the unit runs again, the caller gets the result, the service answers."""
    swap_interrupted(bed, "systemctl restart orvex-edge-updater", ["systemctl", "restart", SERVICE],
                     service_after=True)


def reinstall_during_swap(bed):
    """Reinstalling the package mid-swap: the unit runs again, the caller gets the final result, the service answers."""
    command = ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-q", "-o", "DPkg::Lock::Timeout=120",
               "install", "--reinstall", "-y", bed.package]
    swap_interrupted(bed, "apt-get install --reinstall ./…deb", command, service_after=True)


PLAN_MESSAGE_ID = "fec5a2f24d5f4352babd16e72c0f1c43"


def status_and_audit(bed):
    """--status as pi and GetStatus agree with the disk and systemd; each plan left an audit record in the journal."""
    device = bed.device
    table = device.run("/usr/bin/orvex-edge-updater", "--status", user="pi")
    lines = table.stdout.rstrip("\n").splitlines()
    if len(lines) != 7 or not lines[0].startswith("BINARY"):
        raise Failure(f"--status printed {len(lines)} lines, not a heading and six rows:\n{table.stdout}")
    say("  orvex-edge-updater --status (as pi):")
    for line in lines:
        say("    " + line)

    command, env = bed.hmi_client("status")
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise Failure(f"hmi_client.py status exited {done.returncode}: {done.stderr.strip()}")
    binaries = {b["name"]: b for b in json.loads(done.stdout)["binaries"]}
    for binary, unit in UNITS.items():
        got = binaries[binary]
        on_disk = device.file_hash(f"{BIN_DIR}/{binary}")
        if got.get("sha256") != on_disk:
            raise Failure(f"GetStatus gives {binary} sha256 {got.get('sha256')}, the file has {on_disk}")
        state = device.show(unit, "ActiveState", "MainPID")
        if got.get("unit_active_state") != state["ActiveState"] or int(got.get("unit_main_pid", 0)) != int(state["MainPID"]):
            raise Failure(f"GetStatus gives {unit} {got.get('unit_active_state')}/{got.get('unit_main_pid', 0)}, "
                          f"systemd {state['ActiveState']}/{state['MainPID']}")
    # orvex-lookup's last update was the one killed inside its window whose
    # build exited: the service's next start put the previous build back.
    for binary, result in (("orvex-lookup", "rolled back"), ("fleet-agent", "succeeded")):
        if binaries[binary].get("last_result") != result:
            raise Failure(f"GetStatus gives {binary}'s last update as {binaries[binary].get('last_result')!r}, "
                          f"not {result!r}")
    say("  GetStatus: hashes, unit states and main PIDs as on the device; last updates as run above")

    out = device.run("journalctl", "--no-pager", "-o", "json", f"MESSAGE_ID={PLAN_MESSAGE_ID}").stdout
    records = [json.loads(line) for line in out.splitlines() if line.strip()]
    by_caller = {}
    for record in records:
        caller = record.get("ORVEX_CALLER", "")
        by_caller.setdefault("command line" if caller.startswith("command line") else
                             "peer" if caller.startswith("127.0.0.1:") else caller, []).append(record)
    one_shot = [r for r in by_caller.get("command line", []) if r.get("ORVEX_TARGETS") == "orvex-lookup"]
    remote = [r for r in by_caller.get("peer", []) if r.get("ORVEX_TARGETS") == "fleet-agent"]
    if not one_shot or "pi" not in one_shot[0].get("ORVEX_CALLER_USER", ""):
        raise Failure(f"no audit record of the one-shot update of orvex-lookup by pi among {len(records)}: "
                      f"{[r.get('MESSAGE') for r in records]}")
    if not remote or remote[0].get("ORVEX_RESULT") != "succeeded" or not remote[0].get("ORVEX_LOG"):
        raise Failure(f"no audit record of RunUpdate fleet-agent from 127.0.0.1 with its log among {len(records)}: "
                      f"{[r.get('MESSAGE') for r in records]}")
    if any("@" in r.get("ORVEX_BASE_URL", "") for r in records):
        raise Failure("an audit record's base URL carries credentials")
    say(f"  journalctl MESSAGE_ID={PLAN_MESSAGE_ID}: {len(records)} records, e.g.")
    say(f"    {one_shot[0]['MESSAGE'][:160]}")
    say(f"    {remote[0]['MESSAGE'][:160]}")


# --- the status follows systemd's signals ---------------------------------------

# How soon GetStatus must show a change made outside the updater.
STATUS_FOLLOWS_WITHIN = 0.1
# The unit stopped and started outside the updater: one without a slow stop.
OUTSIDE_UNIT = UNITS["orvex-guide-server"]
NO_BUS_WARNING = "unit states are read with systemctl show"


def status_stub():
    """GetStatus of the service, called in this process (a client process per call would take longer
    than the bound being checked)."""
    sys.path.insert(0, os.path.dirname(HMI_CLIENT))
    import grpc
    import hmi_client
    pb, pb_grpc = hmi_client.load_stubs(hmi_client.DEFAULT_PROTO)
    stub = pb_grpc.OrvexEdgeUpdaterStub(grpc.insecure_channel(ADDRESS))

    def unit_state(unit):
        answer = stub.GetStatus(pb.GetStatusRequest(), timeout=30)
        found = next(b for b in answer.binaries if b.unit == unit)
        return found.unit_active_state, found.unit_sub_state, found.unit_main_pid
    return unit_state


def seen_within(unit_state, unit, expected, limit):
    """Seconds until GetStatus gives `expected` for `unit`; fails after `limit`."""
    start = time.monotonic()
    while True:
        got = unit_state(unit)
        took = time.monotonic() - start
        if got == expected:
            return took
        if took > limit:
            raise Failure(f"GetStatus gives {unit} as {got}, systemd {expected}, {took * 1000:.0f} ms after the change")


def systemd_says(device, unit):
    shown = device.show(unit, "ActiveState", "SubState", "MainPID")
    return shown["ActiveState"], shown["SubState"], int(shown["MainPID"])


def stop_and_start_seen(bed, unit_state):
    """Stops and starts OUTSIDE_UNIT with systemctl; GetStatus shows each state within the bound."""
    device = bed.device
    took = []
    for verb in ("stop", "start"):
        device.run("systemctl", verb, OUTSIDE_UNIT)
        # The command has returned, so systemd has finished the job and sent its signals.
        took.append(seen_within(unit_state, OUTSIDE_UNIT, systemd_says(device, OUTSIDE_UNIT), STATUS_FOLLOWS_WITHIN))
    return took


def status_follows_systemd(bed):
    """A unit stopped and started outside the updater is in GetStatus within 100 ms, after daemon-reexec too."""
    device = bed.device
    bed.ensure_baseline()
    pid = device.main_pid(SERVICE)
    unit_state = status_stub()
    for unit in UNITS.values():
        if unit_state(unit) != systemd_says(device, unit):
            raise Failure(f"GetStatus gives {unit} as {unit_state(unit)}, systemd {systemd_says(device, unit)}")
    took = stop_and_start_seen(bed, unit_state)
    say(f"  systemctl stop/start {OUTSIDE_UNIT}: seen in GetStatus after {took[0] * 1000:.0f} / "
        f"{took[1] * 1000:.0f} ms")

    device.run("systemctl", "daemon-reexec", timeout=120)
    device.wait_for("systemd back after daemon-reexec",
                    lambda: device.run("systemctl", "is-system-running", check=False).stdout.strip() in
                    ("running", "degraded"))
    for unit in UNITS.values():
        seen_within(unit_state, unit, systemd_says(device, unit), 5)
    took = stop_and_start_seen(bed, unit_state)
    say(f"  after systemctl daemon-reexec: states read again; stop/start seen after {took[0] * 1000:.0f} / "
        f"{took[1] * 1000:.0f} ms")

    if bed.service_lines(pid, NO_BUS_WARNING):
        raise Failure(f"the service read unit states with systemctl: {bed.service_lines(pid, NO_BUS_WARNING)}")
    say("  no warning about the bus in the service's journal")
    if os.environ.get("ORVEX_DEVICE_BENCH") == "1":
        status_rates(bed)


def status_rates(bed):
    """With ORVEX_DEVICE_BENCH=1: the figures of bench/status_rates.py for the service in this systemd, reading
    the unit states over the bus and (the setting at systemctl) with systemctl show; printed, never checked."""
    sys.path.insert(0, os.path.join(REPO, "bench"))
    import status_rates as rates
    for label, lines in (("bus", []), ("systemctl show", ["ORVEX_EDGE_UPDATER_UNIT_STATES=systemctl"])):
        bed.set_service_environment(lines)
        time.sleep(1)
        pid = bed.device.main_pid(SERVICE)
        # On two cores, as a Pi has few; h2load on another one.
        bed.device.run("taskset", "-a", "-p", "-c", rates.SERVER_CORES, str(pid))
        rows, resting = rates.measure(ADDRESS, lambda name: bed.device.read(f"/proc/{pid}/{name}").decode())
        for line in rates.table_lines(f"booted systemd, {label}", rows, resting):
            say("  bench: " + line)
    bed.set_service_environment([])


def status_follows_systemd_in_polkit_mode(bed):
    """The same under the polkit drop-in's sandbox: the bus is reachable, signals arrive."""
    status_follows_systemd(bed)


# --- fleet visibility: metrics through node_exporter, the journal shipped -------

NODE_EXPORTER_ADDRESS = "127.0.0.1:19100"
PROMETHEUS_ADDRESS = "127.0.0.1:19090"
# Not the collector's usual 19532, which a systemd-journal-remote.socket of
# this machine or of the container (sharing its network) may hold.
JOURNAL_REMOTE_ADDRESS = "127.0.0.1:19632"
TEXTFILE_DIR = "/var/lib/prometheus/node-exporter"
VISIBILITY_BINARY = "fleet-agent"


def prometheus_query(query):
    url = f"http://{PROMETHEUS_ADDRESS}/api/v1/query?" + urllib.parse.urlencode({"query": query})
    try:
        with urllib.request.urlopen(url, timeout=5) as answer:
            return json.load(answer)["data"]["result"]
    except (OSError, ValueError, KeyError):
        return None


def metrics_and_journal_reach_the_fleet(bed):
    """node_exporter serves the metrics file to a real prometheus; journal-upload ships the audit records."""
    device = bed.device
    step = time.monotonic()
    apt = ["apt-get", "-q", "-o", "DPkg::Lock::Timeout=120"]
    device.run("env", "DEBIAN_FRONTEND=noninteractive", *apt, "install", "-y", "--no-install-recommends",
               "prometheus-node-exporter", "systemd-journal-remote", timeout=600)
    say(f"  apt-get install prometheus-node-exporter systemd-journal-remote [{time.monotonic() - step:.1f} s]")
    device.write("/etc/default/prometheus-node-exporter",
                 f'ARGS="--web.listen-address={NODE_EXPORTER_ADDRESS} '
                 f'--collector.textfile.directory={TEXTFILE_DIR}"\n'.encode())
    # As the guide says: the service's user may write the textfile
    # directory, in a way package upgrades keep.
    device.run("dpkg-statoverride", "--update", "--add", "root", "pi", "0775", TEXTFILE_DIR)
    device.run("systemctl", "restart", "prometheus-node-exporter")
    settings = device.read("/etc/default/orvex-edge-updater")
    device.write("/etc/default/orvex-edge-updater",
                 settings + f"ORVEX_EDGE_UPDATER_METRICS_DIR={TEXTFILE_DIR}\n".encode())
    device.run("systemctl", "restart", SERVICE, timeout=240)
    bed.wait_healthy()

    work = tempfile.mkdtemp(prefix="orvex-fleet-")
    received = os.path.join(work, "remote")
    os.mkdir(received)
    remote = subprocess.Popen(["/lib/systemd/systemd-journal-remote", f"--listen-http={JOURNAL_REMOTE_ADDRESS}",
                               f"--output={received}/"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as f:
        f.write("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: device\n"
                f"    static_configs:\n      - targets: ['{NODE_EXPORTER_ADDRESS}']\n")
    prometheus = subprocess.Popen(["prometheus", f"--config.file={config}", f"--storage.tsdb.path={work}/tsdb",
                                   f"--web.listen-address={PROMETHEUS_ADDRESS}"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        device.write("/etc/systemd/journal-upload.conf.d/orvex-fleet.conf",
                     f"[Upload]\nURL=http://{JOURNAL_REMOTE_ADDRESS}\n".encode())
        device.run("systemctl", "restart", "systemd-journal-upload")

        served = bed.publish("chart-server")
        final, _ = bed.run_update("chart-server")
        if not final.get("success"):
            raise Failure(f"RunUpdate chart-server failed: {final}")
        ensure_unit_active(device, UNITS[VISIBILITY_BINARY])
        bed.publish_exiting_build(VISIBILITY_BINARY)
        # A one-shot run reads the environment it is given, not the service's settings file.
        bad = bed.one_shot(VISIBILITY_BINARY, HEALTH_SECONDS, env=(f"ORVEX_EDGE_UPDATER_METRICS_DIR={TEXTFILE_DIR}",))
        if bad.returncode == 0 or "rolled back to the previous build" not in bad.stderr:
            raise Failure(f"the bad build of {VISIBILITY_BINARY} was not rolled back: {bad.stderr.strip()!r}")
        say(f"  RunUpdate chart-server: success; bad build of {VISIBILITY_BINARY} with a "
            f"{HEALTH_SECONDS} s window: rolled back")

        # The container shares this machine's network: scraped from here, as prometheus does.
        with urllib.request.urlopen(f"http://{NODE_EXPORTER_ADDRESS}/metrics", timeout=10) as answer:
            scrape = answer.read().decode()
        say("  scrape (orvex lines):")
        for line in scrape.splitlines():
            if line.startswith("orvex_edge_updater_build_info") or line.startswith(
                    "orvex_edge_updater_rollbacks_total") or "orvex_edge_updater.prom" in line:
                say("    " + line)

        build_query = 'orvex_edge_updater_build_info{binary="chart-server"}'
        rollback_query = f'orvex_edge_updater_rollbacks_total{{binary="{VISIBILITY_BINARY}"}}'

        def answered():
            builds = prometheus_query(build_query)
            rollbacks = prometheus_query(rollback_query)
            # Until a scrape after the bad build's rollback has been stored.
            if not builds or not rollbacks or builds[0]["metric"].get("sha256") != served:
                return None
            if rollbacks[0]["value"][1] != "1":
                return None
            return builds, rollbacks
        builds, rollbacks = device.wait_for(f"prometheus answering with the served build of chart-server and "
                                            f"{rollback_query} 1", answered, limit=60)
        say(f"  PromQL {build_query}: {json.dumps(builds)}")
        say(f"  PromQL {rollback_query}: {json.dumps(rollbacks)}")

        def shipped():
            out = subprocess.run(["journalctl", f"--directory={received}", "-o", "json", "--no-pager",
                                  f"MESSAGE_ID={PLAN_MESSAGE_ID}", "ORVEX_TARGETS=chart-server"],
                                 capture_output=True, text=True, timeout=30).stdout
            records = [json.loads(line) for line in out.splitlines() if line.strip()]
            return [r for r in records if r.get("ORVEX_CALLER", "").startswith("127.0.0.1:")] or None
        records = device.wait_for("the RunUpdate's audit record in the received journal", shipped, limit=60)
        say(f"  journalctl --directory={received} MESSAGE_ID={PLAN_MESSAGE_ID} ORVEX_TARGETS=chart-server: "
            f"{records[-1]['MESSAGE'][:160]!r}")
    finally:
        for process in (prometheus, remote):
            process.kill()
            process.wait()
        remote.stderr.close()
        shutil.rmtree(work, ignore_errors=True)


def run_update_fetches_a_patch_from_nginx(bed):
    """With ORVEX_FIRMWARE_DELTA=on, RunUpdate from nginx fetches the patch from the installed build, not the full object."""
    device = bed.device
    binary = "fleet-agent"
    installed = device.read(f"{BIN_DIR}/{binary}")
    # The next build: the installed one with a few bytes changed and a name
    # of its own appended, as a rebuild of one commit looks from afar.
    bed.builds += 1
    rebuilt = bytearray(installed)
    for at in range(len(rebuilt) // 3, len(rebuilt) // 3 + 64):
        rebuilt[at] ^= 0x5A
    rebuilt = bytes(rebuilt) + f"\norvex test build {bed.builds} of {binary}\n".encode()
    full = os.path.join(bed.nginx_tree, binary + "-latest.firmware")
    with open(full, "wb") as f:
        f.write(rebuilt)
    base = os.path.join(bed.nginx_tree, ".installed")
    with open(base, "wb") as f:
        f.write(installed)
    made = subprocess.run([bed.make_patch, binary, base, full, bed.nginx_tree], capture_output=True, text=True,
                          timeout=120)
    os.remove(base)
    if made.returncode != 0:
        raise Failure(f"orvex-test-make-patch exited {made.returncode}: {made.stderr.strip()}")
    patch_name = made.stdout.strip()
    patch_size = os.path.getsize(os.path.join(bed.nginx_tree, patch_name))

    bed.set_service_environment(["ORVEX_FIRMWARE_DELTA=on"])
    try:
        old_pid = device.main_pid(UNITS[binary])
        served_before = len(open(bed.nginx_log).read().splitlines()) if os.path.exists(bed.nginx_log) else 0
        final, messages, err = bed.finish_run_update(bed.start_run_update(binary, bed.nginx_url))
        if final is None or not final.get("success"):
            raise Failure(f"RunUpdate {binary} from nginx: final result {final}, client said {err!r}")
        bed.assert_running_build(binary, sha256(rebuilt), old_pid)
        fetched = [m for m in messages if m.get("phase") == "fetched"]
        if len(fetched) != 1 or fetched[0].get("fetched") != "patch" or \
                int(fetched[0].get("fetched_bytes", 0)) != patch_size:
            raise Failure(f"the stream's 'fetched' events are {fetched}, not one patch of {patch_size} bytes")
        if final.get("fetched") != f"{binary}: patch, {patch_size} bytes":
            raise Failure(f"the final result says it fetched {final.get('fetched')!r}")
        # What nginx sent, from its access log: the patch and nothing else.
        with open(bed.nginx_log) as f:
            served = [line.split() for line in f.read().splitlines()[served_before:]]
        sent = [(request[1], request[3], int(request[4])) for request in served]
        expected = [(f"/fleet/{patch_name}", "200", patch_size)]
        if sent != expected:
            raise Failure(f"nginx served {sent}, not only the patch {expected}")
        say(f"  nginx access log: GET /fleet/{patch_name[:40]}… 200, {patch_size} bytes sent; "
            f"the full build ({len(rebuilt)} bytes) was not asked for "
            f"({100 * patch_size / len(rebuilt):.1f} % of it over the air)")
        say(f"  RunUpdate final result: fetched {final.get('fetched')!r}, {final.get('fetched_bytes')} bytes")
        table = device.run("env", "ORVEX_FIRMWARE_DELTA=on", "/usr/bin/orvex-edge-updater", "--status", user="pi")
        row = next((line for line in table.stdout.splitlines() if line.startswith(binary + " ")), "")
        if f"patch {patch_size}" not in row:
            raise Failure(f"--status with deltas on shows no 'patch {patch_size}' for {binary}: {row!r}")
        out = device.run("journalctl", "--no-pager", "-o", "json", f"MESSAGE_ID={PLAN_MESSAGE_ID}").stdout
        records = [json.loads(line) for line in out.splitlines() if line.strip()]
        if not records or records[-1].get("ORVEX_FETCHED") != final.get("fetched"):
            raise Failure(f"the plan's audit record says ORVEX_FETCHED={records[-1].get('ORVEX_FETCHED') if records else None!r}")
        say(f"  --status (deltas on) and the audit record (ORVEX_FETCHED) say: patch, {patch_size} bytes")
    finally:
        bed.set_service_environment([])


CHECK_SERVICE = "orvex-edge-updater-check.service"


def check_service_fetches_only_what_changed(bed):
    """The check timer's service, started by hand against a tree the real publisher wrote into nginx's: nothing changed, the index alone; a new build at 100 %, its patch alone and one restart."""
    device = bed.device
    tree = os.path.join(bed.nginx_tree, "release")
    url = bed.nginx_url + "release/"
    work = tempfile.mkdtemp(prefix="orvex-release-")
    os.makedirs(tree, exist_ok=True)

    def publish(builds):
        """orvex-firmware-publish (unsigned: the bed configures no keys) of `builds`, name to bytes."""
        args = []
        for name, data in builds.items():
            bed.builds += 1
            path = os.path.join(work, f"{name}-{bed.builds}")
            with open(path, "wb") as f:
                f.write(data)
            args.append(f"{name}={path}")
        done = subprocess.run([bed.publisher, tree, *args], capture_output=True, text=True, timeout=300)
        if done.returncode != 0:
            raise Failure(f"orvex-firmware-publish exited {done.returncode}: {done.stderr.strip()}")

    def served_lines():
        return open(bed.nginx_log).read().splitlines() if os.path.exists(bed.nginx_log) else []

    def check():
        """One start of the check's service; what nginx sent for it: (path, status, bytes)."""
        before = len(served_lines())
        device.run("systemctl", "reset-failed", CHECK_SERVICE, check=False)
        started = device.run("systemctl", "start", CHECK_SERVICE, check=False, timeout=300)
        result = device.show(CHECK_SERVICE, "Result")["Result"]
        if started.returncode != 0 or result != "success":
            log = device.run("journalctl", "--no-pager", "-n", "20", "-u", CHECK_SERVICE, check=False).stdout
            raise Failure(f"systemctl start {CHECK_SERVICE}: exit {started.returncode}, Result={result}: {log}")
        return [(line.split()[1], line.split()[3], int(line.split()[4])) for line in served_lines()[before:]]

    installed = {name: device.read(f"{BIN_DIR}/{name}") for name in
                 ("fleet-agent", "orvex-lookup", "orvex-guide-server", "chart-server", "chart-warmer", "path-planner")
                 if device.exists(f"{BIN_DIR}/{name}")}
    bed.set_service_environment([f"ORVEX_FIRMWARE_BASE_URL={url}", "ORVEX_FIRMWARE_DELTA=on"])
    try:
        # The builds the device runs, published as they are.
        publish(installed)
        index_size = os.path.getsize(os.path.join(tree, "release.json"))
        pids = {unit: device.main_pid(unit) for unit in UNITS.values()}
        sent = check()
        if sent != [("/fleet/release/release.json", "200", index_size)]:
            raise Failure(f"with nothing changed nginx served {sent}, not only the index ({index_size} bytes)")
        sent_again = check()
        if sent_again != [("/fleet/release/release.json", "304", 0)]:
            raise Failure(f"the second check with nothing changed was served {sent_again}, not a 304 of the index")
        moved = [unit for unit, pid in pids.items() if device.main_pid(unit) != pid]
        if moved:
            raise Failure(f"checks with nothing changed restarted {', '.join(moved)}")
        say(f"  nothing changed ({len(installed)} builds published): nginx served release.json "
            f"(200, {index_size} bytes), then a 304 with no body; no unit restarted")

        # A new build of fleet-agent, published at 100 %.
        binary = "fleet-agent"
        rebuilt = bytearray(installed[binary])
        for at in range(len(rebuilt) // 3, len(rebuilt) // 3 + 64):
            rebuilt[at] ^= 0x5A
        rebuilt = bytes(rebuilt) + f"\norvex test build {bed.builds + 1} of {binary}\n".encode()
        publish({binary: rebuilt})
        with open(os.path.join(tree, "release.json")) as f:
            entry = json.load(f)["binaries"][binary]
        patch = entry["patches"][sha256(installed[binary])]
        index_size = os.path.getsize(os.path.join(tree, "release.json"))
        pids = {unit: device.main_pid(unit) for unit in UNITS.values()}
        sent = check()
        expected = [("/fleet/release/release.json", "200", index_size),
                    (f"/fleet/release/{patch['path']}", "200", patch["size"])]
        if sent != expected:
            raise Failure(f"after a new build of {binary} nginx served {sent}, not {expected}")
        bed.assert_running_build(binary, sha256(rebuilt), pids[UNITS[binary]])
        moved = [unit for unit, pid in pids.items() if unit != UNITS[binary] and device.main_pid(unit) != pid]
        if moved:
            raise Failure(f"the check restarted {', '.join(moved)} as well")
        say(f"  a new {binary} at 100 %: nginx served the index and {patch['path'][:48]}… ({patch['size']} of "
            f"{len(rebuilt)} bytes); only {UNITS[binary]} restarted")
    finally:
        bed.set_service_environment([])
        shutil.rmtree(work, ignore_errors=True)


# --- the polkit pass: the packaged drop-in, the service fully sandboxed ---------

def polkit_rule_grants_only_stop_and_start(bed):
    """The packaged polkit rule, through the real polkitd: pi may stop and start the four units and do nothing else."""
    device = bed.device
    allowed = ["systemctl", "--no-ask-password", "start", "chart-server.service"]  # already active
    refused = [
        ["systemctl", "--no-ask-password", "restart", "chart-server.service"],
        ["systemctl", "--no-ask-password", "stop", SERVICE],
        ["systemctl", "--no-ask-password", "stop", "dbus.service"],
        ["systemctl", "--no-ask-password", "disable", "chart-server.service"],
    ]
    done = device.run(*allowed, user="pi", check=False)
    if done.returncode != 0:
        raise Failure(f"pi may not run `{' '.join(allowed)}`: {done.stderr.strip()}")
    for command in refused:
        done = device.run(*command, user="pi", check=False)
        if done.returncode == 0:
            raise Failure(f"pi may run `{' '.join(command)}`, which the rule must not grant")
    say(f"  allowed: {' '.join(allowed)}; refused: " + "; ".join(" ".join(command[2:]) for command in refused))


def polkit_mode_sandboxes_the_service(bed):
    """The packaged drop-in applied: polkit mode, no new privileges, no capabilities, the exposure at most 1.5."""
    device = bed.device
    bed.ensure_baseline()
    device.run("install", "-D", "-m", "0644", POLKIT_DROP_IN, POLKIT_DROP_IN_INSTALLED)
    device.run("systemctl", "daemon-reload")
    device.run("systemctl", "restart", SERVICE, timeout=240)
    device.wait_for_state(SERVICE, ("active",))
    bed.wait_healthy()
    pid = device.main_pid(SERVICE)
    status = dict(line.split(":", 1) for line in device.run("cat", f"/proc/{pid}/status").stdout.splitlines()
                  if ":" in line)
    shown = {key: status.get(key, "").strip() for key in ("NoNewPrivs", "Seccomp", "CapBnd", "CapEff")}
    if shown["NoNewPrivs"] != "1":
        raise Failure(f"{SERVICE}'s process {pid} has NoNewPrivs: {shown['NoNewPrivs']!r}, not 1")
    if shown["Seccomp"] != "2" or int(shown["CapBnd"], 16) != 0 or int(shown["CapEff"], 16) != 0:
        raise Failure(f"{SERVICE}'s process {pid} is not filtered and without capabilities: {shown}")
    environment = device.show(SERVICE, "Environment")["Environment"]
    if "ORVEX_EDGE_UPDATER_UNIT_CONTROL=polkit" not in environment.split():
        raise Failure(f"the drop-in did not set polkit mode: Environment={environment}")
    say(f"  /proc/{pid}/status: NoNewPrivs: 1, Seccomp: 2 (filter), CapBnd: {shown['CapBnd']}, "
        f"CapEff: {shown['CapEff']}; GetHealth answers")
    bed.exposure("polkit")


def run_update_in_polkit_mode(bed):
    """RunUpdate in polkit mode replaces fleet-agent's program; the stream says polkit, never sudo."""
    binary = "fleet-agent"
    served = bed.publish(binary)
    old_pid = bed.device.main_pid(UNITS[binary])
    final, messages = bed.run_update(binary)
    if not final.get("success"):
        raise Failure(f"RunUpdate {binary} in polkit mode failed: {final.get('message')!r}")
    texts = [m.get("message", "") for m in messages]
    stop = f"Stopping {UNITS[binary]} (polkit + timeout)"
    if stop not in texts or any("sudo" in text for text in texts):
        raise Failure(f"RunUpdate {binary}'s stream does not say {stop!r} or names sudo: {texts}")
    say(f"  RunUpdate {binary}: success; {stop!r}")
    bed.assert_running_build(binary, served, old_pid)


def one_shot_in_polkit_mode_as_pi(bed):
    """A one-shot run as pi with ORVEX_EDGE_UPDATER_UNIT_CONTROL=polkit replaces orvex-lookup's program."""
    binary = "orvex-lookup"
    served = bed.publish(binary)
    old_pid = bed.device.main_pid(UNITS[binary])
    done = bed.one_shot(binary, env=("ORVEX_EDGE_UPDATER_UNIT_CONTROL=polkit",))
    if done.returncode != 0:
        raise Failure(f"orvex-edge-updater --binary {binary} in polkit mode exited {done.returncode}: "
                      f"{(done.stderr or done.stdout).strip()}")
    start = f"systemctl start {UNITS[binary]} (polkit; may take up to ~3 min)"
    if start not in done.stdout.splitlines():
        raise Failure(f"the one-shot run's lines lack {start!r}: {done.stdout!r}")
    say(f"  orvex-edge-updater --binary {binary} as pi, polkit mode: exit 0, {start!r}")
    bed.assert_running_build(binary, served, old_pid)


def bad_build_in_polkit_mode(bed):
    """A bad build through the sandboxed service: the caller's result and the unit's state, recorded."""
    binary = "orvex-guide-server"
    unit = UNITS[binary]
    device = bed.device
    served = bed.publish(binary, program="false")
    final, _ = bed.run_update(binary)
    shown = bad_build_left_installed(device, binary, served)
    say(f"  recorded: the caller was told success={final.get('success')}, {final.get('message')!r}")
    say(f"  recorded: {unit} is left {shown['ActiveState']} ({shown['SubState']}, Result={shown['Result']}, "
        f"ExecMainStatus={shown['ExecMainStatus']}), the bad build installed")


def polkit_refusal_names_the_rule(bed):
    """A user the rule does not name is refused: the update fails naming the polkit rule, the unit runs on."""
    device = bed.device
    binary = "orvex-lookup"
    unit = UNITS[binary]
    device.run("useradd", "--create-home", "--user-group", "guest")
    bed.publish(binary)
    old_pid = device.main_pid(unit)
    done = bed.one_shot(binary, user="guest", env=("ORVEX_EDGE_UPDATER_UNIT_CONTROL=polkit",
                                                   "HALVORKIN_BIN_DIR=/home/guest/bin",
                                                   "ORVEX_EDGE_UPDATER_STATE_DIR=/home/guest/state"))
    error = done.stderr.strip()
    if done.returncode != 1 or "needs the polkit rule for user `pi`" not in error or POLKIT_RULE not in error:
        raise Failure(f"guest's polkit-mode run exited {done.returncode}, stderr {error!r}: "
                      f"not a refusal naming {POLKIT_RULE}")
    if device.state(unit) != "active" or device.main_pid(unit) != old_pid:
        raise Failure(f"{unit} was touched by a refused update")
    say(f"  guest, polkit mode: exit 1, {error!r}; {unit} still runs process {old_pid}")


def purge(bed):
    """`dpkg --purge`: unit, sudoers and polkit rules, settings file gone, nothing of the program left running."""
    device = bed.device
    device.run("dpkg", "--purge", "orvex-edge-updater", timeout=300)
    left = [path for path in ("/usr/bin/orvex-edge-updater", "/lib/systemd/system/orvex-edge-updater.service",
                              "/etc/systemd/system/multi-user.target.wants/orvex-edge-updater.service",
                              "/etc/sudoers.d/orvex-edge-updater", "/etc/default/orvex-edge-updater", POLKIT_RULE)
            if device.exists(path)]
    if left:
        raise Failure(f"dpkg --purge left {', '.join(left)}")
    load = device.show(SERVICE, "LoadState")["LoadState"]
    if load != "not-found":
        raise Failure(f"systemd still knows {SERVICE} after the purge (LoadState={load})")
    # Every file a process maps (its program among them, also under emulation).
    programs = device.run("sh", "-c", """for p in /proc/[0-9]*; do awk 'NF >= 6 {print $6}' "$p/maps" 2>/dev/null; done""",
                          check=False).stdout
    running = [line.strip() for line in programs.splitlines()
               if line.strip().startswith("/usr/bin/orvex-edge-updater")]
    if running:
        raise Failure(f"still running after the purge: {running}")
    sudo = device.run("sudo", "-n", "systemctl", "stop", "chart-server.service", user="pi", check=False)
    if sudo.returncode == 0:
        raise Failure("pi may still run `sudo -n systemctl stop chart-server.service` after the purge")
    # polkitd rereads its rules when a rule file goes; give it the moment that takes.
    polkit_stop = ["systemctl", "--no-ask-password", "stop", "chart-server.service"]
    try:
        device.wait_for("pi's polkit request refused after the purge",
                        lambda: device.run(*polkit_stop, user="pi", check=False).returncode != 0, limit=10)
    except Failure:
        raise Failure("pi may still run `systemctl --no-ask-password stop chart-server.service` after the purge")
    if not device.exists(f"{BIN_DIR}/chart-server"):
        raise Failure(f"the purge touched the bin directory: {BIN_DIR}/chart-server is gone")
    say("  program, unit, enablement link, sudoers and polkit rules and settings file gone; no process of the "
        "program; pi's sudo and polkit requests refused; the bin directory untouched")


SCENARIOS = [
    (service_runs_as_pi_and_answers, False),
    (one_shot_update_as_pi, False),
    (sudo_rule_grants_only_stop_and_start, False),
    (run_update_through_the_service, False),
    (bad_build, False),
    (health_window_rolls_back_a_build_that_exits, False),
    (health_window_costs_its_length, False),
    (killed_inside_the_window_is_finished_by_the_next_start, False),
    (stop_during_swap, True),
    (restart_during_swap, True),
    (reinstall_during_swap, True),
    (status_and_audit, False),
    (status_follows_systemd, False),
    (metrics_and_journal_reach_the_fleet, False),
    (run_update_fetches_a_patch_from_nginx, False),
    (check_service_fetches_only_what_changed, False),
    (polkit_rule_grants_only_stop_and_start, False),
    (polkit_mode_sandboxes_the_service, False),
    (run_update_in_polkit_mode, False),
    (status_follows_systemd_in_polkit_mode, False),
    (one_shot_in_polkit_mode_as_pi, False),
    (bad_build_in_polkit_mode, False),
    (polkit_refusal_names_the_rule, False),
    (purge, False),
]

# Under the polkit drop-in's seccomp filter: under qemu-user the filter
# judges the emulator's system calls, not the program's, so an emulated
# device leaves these out.
NEEDS_SECCOMP = {polkit_mode_sandboxes_the_service, run_update_in_polkit_mode, one_shot_in_polkit_mode_as_pi,
                 bad_build_in_polkit_mode, polkit_refusal_names_the_rule}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pid1", required=True, help="the container's PID 1, as seen here")
    parser.add_argument("--root", required=True, help="the container's root directory (read for its programs)")
    parser.add_argument("--package", required=True, help="the package's path inside the container")
    parser.add_argument("--objects", required=True, help="the firmware server's objects directory")
    parser.add_argument("--base-url", required=True, help="the firmware server's base URL")
    parser.add_argument("--nginx-tree", required=True, help="the directory nginx serves at --nginx-url")
    parser.add_argument("--nginx-url", required=True, help="nginx's base URL for the firmware tree")
    parser.add_argument("--nginx-log", required=True, help="nginx's access log: request, status, body bytes sent")
    parser.add_argument("--make-patch", required=True, help="orvex-test-make-patch, to put patches into the tree")
    parser.add_argument("--publish", required=True, help="orvex-firmware-publish, to write a release tree into nginx's")
    parser.add_argument("--swap-signal-scenarios", default="1",
                        help="0: leave out the scenarios that stop, restart or reinstall the service mid-swap")
    parser.add_argument("--emulated", action="store_true",
                        help="the device's programs run under qemu-user: no seccomp scenarios, programs found by their maps")
    parser.add_argument("--cc", default="cc", help="the C compiler for the device's CPU")
    args = parser.parse_args()

    bed = Bed(args)
    try:
        set_up(bed)
    except (Failure, subprocess.SubprocessError) as e:
        say(f"set-up FAILED: {e}")
        return 1

    passed, failed, skipped = [], [], []
    for scenario, swap_signal in SCENARIOS:
        name = scenario.__name__.replace("_", " ")
        if swap_signal and args.swap_signal_scenarios == "0":
            say(f"SKIP {name} (ORVEX_DEVICE_SWAP_SIGNAL_SCENARIOS=0)")
            skipped.append(name)
            continue
        if args.emulated and scenario in NEEDS_SECCOMP:
            say(f"SKIP {name} (a seccomp filter cannot judge a program under qemu-user)")
            skipped.append(name)
            continue
        say(f"-- {name}: {scenario.__doc__}")
        start = time.monotonic()
        try:
            scenario(bed)
        except (Failure, subprocess.SubprocessError) as e:
            say(f"FAIL {name}: {e} [{time.monotonic() - start:.1f} s]")
            failed.append(name)
        else:
            say(f"PASS {name} [{time.monotonic() - start:.1f} s]")
            passed.append(name)
    if failed:
        say("failed: " + "; ".join(failed))
    say(f"device: {len(passed)} passed, {len(failed)} failed" + (f", {len(skipped)} skipped" if skipped else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
