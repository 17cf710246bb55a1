#!/usr/bin/python3
"""A fleet against one release tree, run by bench/run-fleet (not a test).

nginx serves a tree written by the real orvex-firmware-publish. Each device
identity has a machine-id file, a bin directory and a state directory of its
own. The shares in a rollout come from `--check` of every identity; what a
device fetches and what a check costs come from real one-shot `--all` runs
(units stopped and started by the fake `timeout`), read from nginx's access
log. Prints the RESULTS.md section on standard output.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import random
import shutil
import statistics
import subprocess
import time

BINARIES = ["fleet-agent", "orvex-lookup", "orvex-guide-server", "chart-server", "chart-warmer", "path-planner"]
BUILD_SIZE = 256 * 1024


def build(seed, base=None):
    """An ELF-looking build; with `base`, a rebuild of it with a few scattered edits."""
    rng = random.Random(seed)
    if base is None:
        return b"\x7fELF" + bytes(rng.getrandbits(8) for _ in range(BUILD_SIZE - 4))
    data = bytearray(base)
    for _ in range(20):
        at = rng.randrange(4, len(data) - 300)
        data[at:at + 200] = bytes(rng.getrandbits(8) for _ in range(200))
    return bytes(data)


class Fleet:
    def __init__(self, args):
        self.args = args
        self.work = args.work
        self.tree = os.path.join(args.tree, "release")
        self.url = args.url + "release/"
        self.builds = {}
        self.published = 0

    # -- the build host ----------------------------------------------------

    def publish(self, builds, *options):
        files = []
        for name, data in builds.items():
            self.published += 1
            path = os.path.join(self.work, "builds", f"{name}-{self.published}")
            with open(path, "wb") as f:
                f.write(data)
            files.append(f"{name}={path}")
            self.builds[name] = data
        subprocess.run([self.args.publish, *options, self.tree, *files], check=True, capture_output=True)

    def set_rollout(self, percent):
        subprocess.run([self.args.publish, "--set-rollout", *[f"{b}={percent}" for b in BINARIES], self.tree],
                       check=True, capture_output=True)

    # -- devices -----------------------------------------------------------

    def device(self, number):
        home = os.path.join(self.work, "devices", str(number))
        if not os.path.isdir(home):
            os.makedirs(os.path.join(home, "bin"))
            with open(os.path.join(home, "machine-id"), "w") as f:
                f.write(hashlib.sha256(f"bench device {number}".encode()).hexdigest()[:32] + "\n")
        return home

    def env(self, home):
        env = {
            "PATH": self.args.fake_tools + ":/usr/bin:/bin",
            "HALVORKIN_BIN_DIR": os.path.join(home, "bin"),
            "ORVEX_EDGE_UPDATER_STATE_DIR": os.path.join(home, "state"),
            "ORVEX_EDGE_UPDATER_MACHINE_ID_FILE": os.path.join(home, "machine-id"),
            "ORVEX_FIRMWARE_RELEASE": "on",
            "ORVEX_FIRMWARE_DELTA": "on",
            "ORVEX_EDGE_UPDATER_PROGRESS_JSONL": "1",
        }
        return env

    def run(self, home, *args):
        return subprocess.run([self.args.updater, *args, "--base-url", self.url], env=self.env(home),
                              capture_output=True, text=True, timeout=120)

    def check_outcomes(self, number):
        """chart-server's outcome in `--check` of device `number`."""
        done = self.run(self.device(number), "--check", "--binary", "chart-server")
        if done.returncode != 0:
            raise SystemExit(f"--check of device {number} failed: {done.stderr}")
        for line in done.stdout.splitlines():
            record = json.loads(line)
            if record.get("ty") == "check":
                return record["outcome"]
        raise SystemExit(f"--check of device {number} printed no check line: {done.stdout}")

    def log_lines(self):
        with open(self.args.log) as f:
            return f.read().splitlines()

    def one_shot(self, home):
        """A one-shot --all: (requests, body bytes sent, wall seconds)."""
        before = len(self.log_lines())
        start = time.monotonic()
        done = self.run(home, "--all")
        took = time.monotonic() - start
        if done.returncode != 0:
            raise SystemExit(f"one-shot --all failed: {done.stdout} {done.stderr}")
        sent = [line.split() for line in self.log_lines()[before:]]
        return len(sent), sum(int(words[-1]) for words in sent), took


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("--work", "--tree", "--url", "--log", "--publish", "--updater", "--fake-tools", "--ca"):
        parser.add_argument(name, required=True)
    parser.add_argument("--devices", type=int, default=1000)
    parser.add_argument("--sample", type=int, default=20, help="devices that run real one-shot updates")
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(os.path.join(args.work, "builds"))
    fleet = Fleet(args)
    rows = []

    # What a device fetches: a sample of devices on the published builds.
    first = {name: build(i) for i, name in enumerate(BINARIES)}
    fleet.publish(first)
    sample = [fleet.device(100000 + i) for i in range(args.sample)]
    for home in sample:
        for name, data in first.items():
            with open(os.path.join(home, "bin", name), "wb") as f:
                f.write(data)
    index_size = os.path.getsize(os.path.join(fleet.tree, "release.json"))

    def per_device(label, note):
        runs = [fleet.one_shot(home) for home in sample]
        requests = statistics.mean(r[0] for r in runs)
        sent = statistics.mean(r[1] for r in runs)
        rows.append(f"| {label} | {requests:g} | {sent:,.0f} | {note} |")
        return runs

    per_device("nothing changed, first check (no accepted index yet)", f"the index, {index_size} B")
    per_device("nothing changed", "the index, a 304 with no body")
    fleet.publish({"chart-server": build(50, first["chart-server"])})
    per_device("chart-server changed", "the index + its patch")
    fleet.publish({name: build(60 + i, fleet.builds[name]) for i, name in enumerate(BINARIES)})
    per_device("all six changed", "the index + six patches")
    whole = BUILD_SIZE * len(BINARIES)

    # Wall time of a no-change check against curl fetching the index.
    checks = [fleet.one_shot(sample[i % len(sample)])[2] for i in range(15)]
    dry_runs = []
    for i in range(15):
        start = time.monotonic()
        fleet.run(sample[i % len(sample)], "--check")
        dry_runs.append(time.monotonic() - start)
    curls = []
    for _ in range(15):
        start = time.monotonic()
        subprocess.run(["curl", "-s", "-o", "/dev/null", "--cacert", args.ca, fleet.url + "release.json"], check=True)
        curls.append(time.monotonic() - start)

    # Shares in a rollout: one publish at 10 %, then moved to 25 and 50 %.
    fleet.publish({name: build(70 + i, fleet.builds[name]) for i, name in enumerate(BINARIES)}, "--rollout", "10")
    shares = []
    inside_before = set()
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for percent in (10, 25, 50):
            if percent != 10:
                fleet.set_rollout(percent)
            start = time.monotonic()
            outcomes = list(pool.map(fleet.check_outcomes, range(args.devices)))
            took = time.monotonic() - start
            inside = {n for n, outcome in enumerate(outcomes) if outcome != "held_back"}
            stayed = len(inside_before & inside)
            shares.append(f"| {percent} % | {100 * len(inside) / args.devices:.1f} % | "
                          f"{stayed} of {len(inside_before)} | {1000 * took / args.devices * args.jobs:.1f} ms |")
            inside_before = inside

    load = open("/proc/loadavg").read().split()[:3]
    print(f"""<!-- fleet-bench begin (bench/run-fleet) -->
## A fleet against one release tree

`make bench-fleet`: nginx on loopback (TLS, the test CA) serving a tree written by `orvex-firmware-publish`
(six ELF-looking builds of {BUILD_SIZE // 1024} KiB, unsigned), the Release build of the updater with
`ORVEX_FIRMWARE_RELEASE=on` and `ORVEX_FIRMWARE_DELTA=on`. Load average {' '.join(load)} (a shared machine).

Per device, from nginx's access log, the mean of {args.sample} devices each running real one-shot `--all`
(units by the fake `timeout`); all six builds in full would be {whole:,} B:

| Case | Requests | Body bytes | What was fetched |
|---|---|---|---|
{chr(10).join(rows)}

Shares in the rollout of one publish, `--check` of {args.devices} device identities (distinct machine ids,
{args.jobs} at a time), moved up with `--set-rollout`:

| Rollout | Devices in it | Of those in before, still in | `--check` per device |
|---|---|---|---|
{chr(10).join(shares)}

A no-change one-shot `--all` (the index, a 304): median {1000 * statistics.median(checks):.1f} ms; `curl`
fetching the index: median {1000 * statistics.median(curls):.1f} ms; ratio
{statistics.median(checks) / statistics.median(curls):.2f}x; `--check` of the same device: median
{1000 * statistics.median(dry_runs):.1f} ms, {statistics.median(dry_runs) / statistics.median(curls):.2f}x (15 runs each).
<!-- fleet-bench end -->""")


if __name__ == "__main__":
    main()
