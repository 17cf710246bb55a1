"""Crash states of an update, a delta update, the records and a publish.

Each scenario runs its program once under strace; crash_model builds every
state a power cut may leave after each of the operations found there. In
each state:
- every file is its version from before the run or from after it (a binary
  exactly the old or the new build, the new one at 0755; the staging files
  aside; a file the run makes and removes again, any version it gave it
  whole), and every record parses;
- once the program has finished, what it wrote is on disk;
- a normal run afterwards leaves the tree as one clean run or two would
  (the crash came before or after the run's changes took hold): the same
  names (nothing left behind), the same binaries and trees.

Usage: crash_states.py SCENARIO...   (update, delta, records, window,
publish; planted: the fixture with known faults, each of which must be
caught).
Paths come from the environment CTest sets: ORVEX_BINARY, ORVEX_PUBLISH_BINARY,
ORVEX_PLANTED_FAULTS, ORVEX_TEST_SUPPORT, ORVEX_TEST_CA_DIR, ORVEX_TEST_MINISIGN.
"""

import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

import crash_model

TRACED = ("open,openat,creat,write,pwrite64,lseek,ftruncate,fsync,fdatasync,fchmod,chmod,fchmodat,"
          "rename,renameat,renameat2,link,linkat,unlink,unlinkat,rmdir,mkdir,mkdirat,close")
STAGING = re.compile(r"(^|/)[^/.][^/]*\.tmp\.[0-9]+(\.patch)?$")
METRIC_LINE = re.compile(r"^[a-zA-Z_:][a-zA-Z0-9_:]*(\{.*\})? \S+$")


def build(number, size=24 * 1024):
    """An ELF-looking build; builds differ in a few spread-out bytes."""
    body = bytearray(b"\x7fELF" + bytes((i * 7) % 251 for i in range(size - 4)))
    for at in range(100, size, size // 8):
        body[at] = number
    return bytes(body)


def read_tree(root):
    tree = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            info = os.lstat(full)
            rel = os.path.relpath(full, root)
            if stat.S_ISDIR(info.st_mode):
                tree[rel] = (True, b"", stat.S_IMODE(info.st_mode))
            else:
                with open(full, "rb") as f:
                    tree[rel] = (False, f.read(), stat.S_IMODE(info.st_mode))
    return tree


def hidden(rel):
    return any(part.startswith(".") for part in rel.split(os.sep))



def start_firmware_server(directory):
    """The loopback HTTPS firmware server serving `directory`, with the test
    CA's certificate: the process and its port."""
    support, ca = os.environ["ORVEX_TEST_SUPPORT"], os.environ["ORVEX_TEST_CA_DIR"]
    server = subprocess.Popen(
        [sys.executable, os.path.join(support, "firmware_server.py"), "--dir", directory,
         "--cert", os.path.join(ca, "server.pem"), "--key", os.path.join(ca, "server.key")],
        stdout=subprocess.PIPE)
    return server, int(server.stdout.readline())


def stop_firmware_server(server):
    server.kill()
    server.wait()
    server.stdout.close()

class Scenario:
    """One program run and what must hold of the trees it leaves."""
    binary = None          # bin/<binary>: old or new build, the new one at 0755
    compared = ()          # prefixes of files whose bytes a recovered tree shares with a clean one

    def __init__(self, work):
        self.work = work
        self.root = os.path.join(work, "root")

    def prepare(self):
        raise NotImplementedError

    def command(self):
        raise NotImplementedError

    def recovery(self):
        return self.command()

    def check_state(self, state):
        """Problems of one crash state beyond 'each file old or new'."""
        problems = []
        for rel, (directory, data, mode) in state.items():
            if directory or hidden(rel):
                continue
            if rel.endswith(".json"):
                try:
                    json.loads(data)
                except ValueError:
                    problems.append(f"{rel} does not parse: {data[:60]!r}")
            if rel.endswith(".prom"):
                lines = data.decode("utf-8", "replace").split("\n")
                if lines[-1] != "" or any(l and not l.startswith("#") and not METRIC_LINE.match(l) for l in lines):
                    problems.append(f"{rel} is not a whole metrics file")
        return problems

    def check_recovered(self, recovered):
        return []


class Updater(Scenario):
    binary = "path-planner"
    compared = ("bin/",)

    def __init__(self, work):
        super().__init__(work)
        self.objects = os.path.join(work, "objects")
        os.mkdir(self.objects)
        self.server = None
        self.keys = None

    def serve(self):
        self.server, self.port = start_firmware_server(self.objects)

    def stop(self):
        if self.server:
            stop_firmware_server(self.server)

    def environment(self, **extra):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env.update(HALVORKIN_BIN_DIR=os.path.join(self.root, "bin"),
                   ORVEX_EDGE_UPDATER_STATE_DIR=os.path.join(self.root, "state"),
                   ORVEX_EDGE_UPDATER_METRICS_DIR=os.path.join(self.root, "metrics"),
                   ORVEX_FIRMWARE_BASE_URL=f"https://127.0.0.1:{self.port}/Orvex/")
        if self.keys:
            env["ORVEX_FIRMWARE_PUBLIC_KEYS"] = self.keys
        env.update(extra)
        return env

    def command(self):
        program = os.environ.get("ORVEX_EMULATOR", "").split() + [os.environ["ORVEX_BINARY"]]
        return program + ["--binary", self.binary], self.environment()

    def publish(self, number, key=None):
        """Publishes build `number` into the served tree with the real publisher."""
        path = os.path.join(self.work, f"build-{number}")
        with open(path, "wb") as f:
            f.write(build(number))
        argv = os.environ.get("ORVEX_EMULATOR", "").split() + [os.environ["ORVEX_PUBLISH_BINARY"]]
        argv += (["--key", key] if key else []) + [self.objects, f"{self.binary}={path}"]
        subprocess.run(argv, check=True, capture_output=True)

    def install(self, number):
        os.makedirs(os.path.join(self.root, "bin"), exist_ok=True)
        path = os.path.join(self.root, "bin", self.binary)
        with open(path, "wb") as f:
            f.write(build(number))
        os.chmod(path, 0o755)

    def prepare(self):
        self.install(1)
        for directory in ("state", "metrics"):
            os.makedirs(os.path.join(self.root, directory), exist_ok=True)
        self.publish(2)
        self.serve()


class DeltaUpdate(Updater):
    """Build 1 installed; the tree has build 2 and the patch from build 1."""

    def prepare(self):
        self.install(1)
        for directory in ("state", "metrics"):
            os.makedirs(os.path.join(self.root, directory), exist_ok=True)
        self.publish(1)
        self.publish(2)
        self.serve()

    def command(self):
        argv, env = super().command()
        env["ORVEX_FIRMWARE_DELTA"] = "on"
        return argv, env


class SignedRecords(Updater):
    """A signed update over the records a signed update before it kept: the
    last update, the counters, the signature time and the metrics file are
    all replaced."""

    def prepare(self):
        minisign = os.environ["ORVEX_TEST_MINISIGN"]
        secret, public = os.path.join(self.work, "key.sec"), os.path.join(self.work, "key.pub")
        subprocess.run([minisign, "-G", "-W", "-f", "-p", public, "-s", secret], check=True, capture_output=True)
        self.keys = public
        self.install(0)
        for directory in ("state", "metrics"):
            os.makedirs(os.path.join(self.root, directory), exist_ok=True)
        self.publish(1, key=secret)
        self.serve()
        argv, env = self.command()
        subprocess.run(argv, env=env, check=True, capture_output=True)
        time.sleep(1.1)  # the next signature is a second newer
        self.publish(2, key=secret)


class HealthWindow(Updater):
    """A unit's binary with the health window on: the swap's record, the
    previous build kept by a hard link, systemctl played by the fake
    `timeout` of the other suites."""
    binary = "chart-server"

    def prepare(self):
        tools = os.path.join(self.work, "tools")
        os.mkdir(tools)
        shutil.copy(os.path.join(os.environ["ORVEX_TEST_SUPPORT"], "fake-timeout"), os.path.join(tools, "timeout"))
        self.path = tools + os.pathsep + os.environ.get("PATH", "")
        super().prepare()

    def command(self):
        argv, env = super().command()
        env.update(PATH=self.path, ORVEX_EDGE_UPDATER_HEALTH_SECONDS="1",
                   FAKE_TIMEOUT_LOG=os.path.join(self.work, "timeout.log"))
        return argv, env


class Publish(Scenario):
    """Build 2 published with a key over a tree holding build 1."""
    compared = ("tree/",)

    def write_build(self, number):
        path = os.path.join(self.work, f"build-{number}")
        with open(path, "wb") as f:
            f.write(build(number))
        return path

    def prepare(self):
        minisign = os.environ["ORVEX_TEST_MINISIGN"]
        self.secret, self.public = os.path.join(self.work, "key.sec"), os.path.join(self.work, "key.pub")
        subprocess.run([minisign, "-G", "-W", "-f", "-p", self.public, "-s", self.secret], check=True,
                       capture_output=True)
        argv = self.program() + ["--key", self.secret, os.path.join(self.root, "tree"),
                                 "chart-server=" + self.write_build(1)]
        subprocess.run(argv, check=True, capture_output=True)

    def program(self):
        return os.environ.get("ORVEX_EMULATOR", "").split() + [os.environ["ORVEX_PUBLISH_BINARY"]]

    def command(self):
        argv = self.program() + ["--key", self.secret, os.path.join(self.root, "tree"),
                                 "chart-server=" + self.write_build(2)]
        return argv, dict(os.environ)

    def check_state(self, state):
        problems = super().check_state(state)
        history = state.get("tree/builds/chart-server/history")
        if history and not re.fullmatch(rb"([0-9a-f]{64}\n)*", history[1]):
            problems.append("the history does not parse")
        index = state.get("tree/release.json")
        if index and not index[0]:
            try:
                json.loads(index[1])
            except ValueError:
                problems.append("the release index does not parse")
        for rel, (directory, data, _mode) in state.items():
            m = re.fullmatch(r"tree/builds/chart-server/([0-9a-f]{64})\.firmware", rel)
            if m and hashlib.sha256(data).hexdigest() != m.group(1):
                problems.append(f"{rel} is not the build its name says")
        return problems

    def check_recovered(self, recovered):
        # Publishing the same build again repairs an object and a signature
        # that disagree.
        tree = os.path.join(self.root, "tree")
        verified = subprocess.run(
            [os.environ["ORVEX_TEST_MINISIGN"], "-V", "-q", "-p", self.public, "-m",
             os.path.join(tree, "chart-server-latest.firmware")], capture_output=True)
        return [] if verified.returncode == 0 else ["the latest object's signature does not verify"]


class Planted(Scenario):
    """A small program that replaces bin/app, with a known fault or none."""
    binary = "app"
    compared = ("bin/",)

    def __init__(self, work, fault):
        super().__init__(work)
        self.fault = fault

    def prepare(self):
        os.makedirs(os.path.join(self.root, "bin"))
        with open(os.path.join(self.root, "bin", "app"), "wb") as f:
            f.write(build(1))
        os.chmod(os.path.join(self.root, "bin", "app"), 0o755)
        self.new = os.path.join(self.work, "new")
        with open(self.new, "wb") as f:
            f.write(build(2))

    def run_with(self, fault):
        argv = os.environ.get("ORVEX_EMULATOR", "").split() + [os.environ["ORVEX_PLANTED_FAULTS"]]
        return argv + [fault, os.path.join(self.root, "bin"), "app", self.new], dict(os.environ)

    def command(self):
        return self.run_with(self.fault)

    def recovery(self):
        return self.run_with("correct")


def run(argv, env, trace=None):
    env = dict(env, ASAN_OPTIONS="detect_leaks=0")  # LeakSanitizer cannot run under a tracer
    if trace:
        argv = ["strace", "-f", "-y", "-x", "-s", "16777216", "-o", trace, "-e", "trace=" + TRACED] + argv
    done = subprocess.run(argv, env=env, capture_output=True)
    if done.returncode != 0:
        raise RuntimeError(f"{argv[-1]} exited {done.returncode}: {done.stderr.decode(errors='replace')}")


def comparable(rel, entry):
    """What of a file must match a clean run's. A release index counts
    every index written and names the time it was written, so a run after a
    crash may rightly give it a later sequence, time and rollout id: what
    it lists must still be the same."""
    if not rel.endswith("release.json") or entry[0]:
        return entry
    try:
        index = json.loads(entry[1])
    except ValueError:
        return entry
    for key in ("sequence", "published_at", "expires_at"):
        index.pop(key, None)
    for binary in index.get("binaries", {}).values():
        binary.get("rollout", {}).pop("id", None)
    return (False, json.dumps(index, sort_keys=True).encode(), entry[2])


def differ(tree, reference, compared):
    """How `tree` differs from `reference`: other names, or other bytes or
    modes of the files under the `compared` prefixes; "" when it does not."""
    if set(tree) != set(reference):
        extra, missing = sorted(set(tree) - set(reference)), sorted(set(reference) - set(tree))
        return f"left behind {extra}, missing {missing}"
    for rel in sorted(reference):
        if (rel.startswith(compared) and not rel.endswith(".minisig")
                and comparable(rel, tree[rel]) != comparable(rel, reference[rel])):
            return f"{rel} differs from a clean run's"
    return ""


def explore(scenario):
    """Crash points, distinct states and the problems found."""
    work = scenario.work
    scenario.prepare()
    before = os.path.join(work, "before")
    shutil.copytree(scenario.root, before, symlinks=True)
    old = read_tree(scenario.root)
    trace = os.path.join(work, "trace")
    run(*scenario.command(), trace=trace)
    with open(trace, encoding="utf-8", errors="surrogateescape") as f:
        ops = crash_model.operations(f.read(), scenario.root)
    new = read_tree(scenario.root)
    run(*scenario.recovery())
    # A crash before the program's changes took hold, followed by a normal
    # run, is one run; a crash after them, two.
    references = (new, read_tree(scenario.root))
    # Files the run makes and removes again (a swap's record) may be left
    # in any version it gave them whole.
    named = crash_model.named_versions(scenario.root, before, ops)

    problems = []
    ignored = lambda rel: hidden(rel) or STAGING.search(rel)

    def whole_files(state, where):
        found = []
        for rel, (directory, data, mode) in state.items():
            if directory or ignored(rel):
                continue
            versions = [v for v in (old.get(rel), new.get(rel)) if v]
            if rel not in new:
                versions += named.get(rel, [])
            if (False, data, mode) not in versions:
                what = "neither its old nor its new version"
                if versions and any(v[1] == data for v in versions):
                    what = f"at mode {mode:o}, not {' or '.join(f'{v[2]:o}' for v in versions if v[1] == data)}"
                found.append(f"{where}: {rel} is {what}")
        if scenario.binary:
            rel = os.path.join("bin", scenario.binary)
            if rel not in state:
                found.append(f"{where}: {rel} is missing")
        return found

    states = 0
    for point, corner, state in crash_model.crash_states(scenario.root, before, ops):
        states += 1
        where = f"crash after operation {point}/{len(ops)} ({corner})"
        problems += whole_files(state, where)
        problems += [f"{where}: {p}" for p in scenario.check_state(state)]
        shutil.rmtree(scenario.root)
        crash_model.materialize(state, scenario.root)
        try:
            run(*scenario.recovery())
        except RuntimeError as error:
            problems.append(f"{where}: the next run failed: {error}")
            continue
        recovered = read_tree(scenario.root)
        differences = [differ(recovered, reference, scenario.compared) for reference in references]
        if all(differences):
            problems.append(f"{where}: after the next run, {min(differences, key=len)}")
        problems += [f"{where}: after the next run, {p}" for p in scenario.check_recovered(recovered)]

    # Once the program has finished, everything it wrote is on disk.
    for corner, state in crash_model.end_states(scenario.root, before, ops):
        for rel, version in new.items():
            if version[0] or ignored(rel):
                continue
            if state.get(rel) != version:
                problems.append(f"power cut after the run ({corner}): {rel} is not what the run wrote")
    return len(ops) + 1, states, problems


SCENARIOS = {"update": Updater, "delta": DeltaUpdate, "records": SignedRecords, "window": HealthWindow,
             "publish": Publish}
FAULTS = ("no-file-fsync", "no-dir-fsync", "chmod-after-rename", "in-place")


def with_work(make):
    work = tempfile.mkdtemp(prefix="crash-states-")
    scenario = make(work)
    try:
        return explore(scenario)
    finally:
        if hasattr(scenario, "stop"):
            scenario.stop()
        shutil.rmtree(work, ignore_errors=True)


def main(names):
    failed = False
    for name in names:
        started = time.monotonic()
        if name == "planted":
            points, states, problems = with_work(lambda work: Planted(work, "correct"))
            print(f"planted correct: {points} crash points, {states} states, {len(problems)} problems")
            for problem in problems:
                print("  " + problem)
            failed |= bool(problems)
            for fault in FAULTS:
                points, states, problems = with_work(lambda work: Planted(work, fault))
                print(f"planted {fault}: {points} crash points, {states} states, caught: "
                      f"{problems[0] if problems else 'NOTHING'}")
                failed |= not problems
            continue
        points, states, problems = with_work(SCENARIOS[name])
        print(f"{name}: {points} crash points, {states} distinct states explored, "
              f"{time.monotonic() - started:.1f} s, {len(problems)} problems")
        for problem in problems:
            print("  " + problem)
        failed |= bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
