"""GetStatus against GetHealth of a running server, driven by h2load: calls
per second at 1 and 4 connections, the server's CPU time per call (its own
and its children's, the systemctl processes of the fallback), its idle
memory and threads. Used by bench/run-status on this machine and, with
ORVEX_DEVICE_BENCH=1, by the device test bed's scenarios against the
service in the booted systemd. A benchmark, never a test: nothing here
passes or fails on a figure."""
import os
import re
import subprocess
import tempfile
import time

SERVICE = "/orvex_edge_updater.OrvexEdgeUpdater/"
HZ = os.sysconf("SC_CLK_TCK")


def cpu_seconds(read_proc):
    """(own, waited-for children's) CPU seconds of the process whose /proc files read_proc(name) returns."""
    fields = read_proc("stat").rsplit(")", 1)[1].split()
    utime, stime, cutime, cstime = (int(fields[i]) for i in (11, 12, 13, 14))
    return (utime + stime) / HZ, (cutime + cstime) / HZ


def idle(read_proc):
    """(resident KiB, threads)."""
    status = dict(line.split(":", 1) for line in read_proc("status").splitlines() if ":" in line)
    return int(status["VmRSS"].split()[0]), int(status["Threads"])


# h2load runs on this core, the server on the first two (see pin_server).
CLIENT_CORE = "2"
SERVER_CORES = "0,1"


def h2load(address, method, connections, seconds):
    """(calls per second, calls that succeeded), or (0, 0) when any failed."""
    with tempfile.NamedTemporaryFile() as body:
        body.write(b"\0" * 5)  # an empty request, framed
        body.flush()
        out = subprocess.run(["taskset", "-c", CLIENT_CORE, "h2load", "-c", str(connections), "-m", "10", "-t", "1",
                              "-D", str(seconds), "-H", "content-type: application/grpc", "-H", "te: trailers",
                              "-d", body.name, f"http://{address}{SERVICE}{method}"],
                             capture_output=True, text=True, timeout=seconds + 120).stdout
    finished = re.search(r"finished in [\d.]+s, ([\d.]+) req/s", out)
    requests = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded, (\d+) failed, (\d+) errored",
                         out)
    if not finished or not requests or int(requests.group(2)) or int(requests.group(3)):
        return 0.0, 0
    return float(finished.group(1)), int(requests.group(1))


def measure(address, read_proc, seconds=4, connections=(1, 4)):
    """Rows (method, connections, calls/s, CPU µs per call) and the idle (KiB, threads) before them, after
    one second of status calls (which hash the installed files and, over the bus, start the unit state
    cache) and the 5 s its workers wait for more, so that they have ended."""
    h2load(address, "GetStatus", 1, 1)
    time.sleep(6)
    resting = idle(read_proc)
    rows = []
    for method in ("GetHealth", "GetStatus"):
        for clients in connections:
            own_before, children_before = cpu_seconds(read_proc)
            rate, calls = h2load(address, method, clients, seconds)
            own_after, children_after = cpu_seconds(read_proc)
            spent = own_after - own_before + children_after - children_before
            rows.append((method, clients, rate, spent / calls * 1e6 if calls else 0.0))
    return rows, resting


def table_lines(label, rows, resting):
    """Markdown rows: label, method, connections, calls/s, µs CPU per call; idle memory and threads."""
    lines = [f"| {label} | {method} | {clients} | {rate:,.0f} | {cpu:,.1f} | {resting[0] / 1024:.1f} MiB, "
             f"{resting[1]} threads |" for method, clients, rate, cpu in rows]
    return lines
