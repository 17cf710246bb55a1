#!/usr/bin/python3
"""An example HMI client for orvex-edge-updater's gRPC service.

    hmi_client.py health [--address HOST:PORT] [--json] [connection options]
    hmi_client.py status [--address HOST:PORT] [--json] [connection options]
    hmi_client.py update BINARY[,BINARY...]|all [--base-url URL] [--log] [--json]
                  [--address HOST:PORT] [connection options]

The connection options and --json may also come before the subcommand
(`hmi_client.py --address HOST:PORT health`); given on both sides, the one
after the subcommand counts.

Connection options: --token-file FILE (sent as "authorization: Bearer
<token>"), --tls-ca FILE (TLS, verifying the server against this CA), and
--tls-cert FILE with --tls-key FILE (a client certificate for mutual TLS).
Without --tls-* the connection is cleartext HTTP/2.

`status` prints one line per binary: installed or not, size, the start of
its SHA-256, its unit's state and main PID, and its last update; --json
prints the whole answer as one JSON object instead.

`update` prints the stream as it arrives: the start notice, one line per
engine event, then the final result (and with --log the run's log). --json
prints every message as one JSON line instead, for scripts.

Exit status: the final result's exit_code 0 -> 0, 1 -> 1, -1 -> 2; 3 when
there is no result: the call failed (the gRPC status and message go to
standard error), the stream ended without a result, or the command line
was wrong.

Stubs: the message and service classes are generated from the service's
.proto with Debian's protoc and grpc_python_plugin (packages
protobuf-compiler and protobuf-compiler-grpc) the first time the client
runs, into a cache next to this file (.generated/, one folder per content
of the .proto) or in $HMI_CLIENT_STUB_DIR when set; when that is not
writable, into a temporary directory removed at exit. Nothing generated is kept in version control.
"""

import argparse
import atexit
import datetime
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_PROTO = os.path.join(HERE, "..", "..", "tools", "orvex-edge-updater", "proto", "orvex_edge_updater.proto")
DEBIAN_PYTHON = "/usr/bin/python3"
GRPC_PYTHON_PLUGIN = "/usr/bin/grpc_python_plugin"
CONFIRM_TOKEN = "PROCEED"
HEALTH_TIMEOUT_SECONDS = 30
# The first status call after an update hashes the new files.
STATUS_TIMEOUT_SECONDS = 120
NO_RESULT = 3
# The final result's exit_code -> this program's exit status.
EXIT_STATUS = {0: 0, 1: 1, -1: 2}

try:
    import grpc
    from google.protobuf import json_format
except ImportError:
    # Debian's grpcio belongs to Debian's interpreter; a different python3
    # first on PATH (pyenv, a virtualenv) may lack it.
    if os.path.exists(DEBIAN_PYTHON) and os.path.realpath(sys.executable) != os.path.realpath(DEBIAN_PYTHON):
        os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON, os.path.abspath(__file__)] + sys.argv[1:])
    sys.stderr.write("hmi_client: needs grpcio and protobuf (Debian: python3-grpcio; run scripts/install-deps)\n")
    sys.exit(NO_RESULT)


class ClientError(Exception):
    """The call could not be made; the message says why."""


def load_stubs(proto):
    """Imports the classes generated from `proto`, generating them first if needed."""
    with open(proto, "rb") as f:
        key = hashlib.sha256(f.read()).hexdigest()[:16]
    name = os.path.splitext(os.path.basename(proto))[0]
    caches = [os.environ.get("HMI_CLIENT_STUB_DIR") or os.path.join(HERE, ".generated")]
    for out in [os.path.join(cache, key) for cache in caches] + [None]:
        if out is None:  # no cache is writable: this run only
            out = os.path.join(tempfile.mkdtemp(prefix="hmi-client-stubs."), key)
            atexit.register(shutil.rmtree, os.path.dirname(out), True)
        if not os.path.exists(os.path.join(out, name + "_pb2_grpc.py")):
            try:
                generate(proto, out)
            except OSError:
                continue  # not writable: try the next place
        sys.path.insert(0, out)
        return __import__(name + "_pb2"), __import__(name + "_pb2_grpc")
    raise ClientError("cannot generate the stubs anywhere")


def generate(proto, out):
    """Runs protoc into a fresh directory, then moves it into place whole."""
    os.makedirs(os.path.dirname(out) or ".", exist_ok=True)
    work = tempfile.mkdtemp(dir=os.path.dirname(out) or ".")
    try:
        command = ["protoc", "--proto_path=" + os.path.dirname(os.path.abspath(proto)), "--python_out=" + work,
                   "--plugin=protoc-gen-grpc_python=" + GRPC_PYTHON_PLUGIN, "--grpc_python_out=" + work,
                   os.path.abspath(proto)]
        try:
            done = subprocess.run(command, capture_output=True, text=True)
        except FileNotFoundError:
            raise ClientError("protoc not found (Debian: protobuf-compiler; run scripts/install-deps)")
        if done.returncode != 0:
            raise ClientError("protoc failed (needs Debian's protobuf-compiler-grpc): " + done.stderr.strip())
        try:
            os.rename(work, out)
        except OSError:
            if not os.path.isdir(out):  # another run may have won the race
                raise
    finally:
        shutil.rmtree(work, ignore_errors=True)


def read_file(path, what):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise ClientError(f"cannot read {what} {path}: {e.strerror}")


def open_channel(args):
    if not (args.tls_ca or args.tls_cert or args.tls_key):
        return grpc.insecure_channel(args.address)
    if bool(args.tls_cert) != bool(args.tls_key):
        raise ClientError("--tls-cert and --tls-key go together")
    credentials = grpc.ssl_channel_credentials(
        root_certificates=read_file(args.tls_ca, "CA file") if args.tls_ca else None,
        private_key=read_file(args.tls_key, "key file") if args.tls_key else None,
        certificate_chain=read_file(args.tls_cert, "certificate file") if args.tls_cert else None)
    return grpc.secure_channel(args.address, credentials)


def call_metadata(args):
    if not args.token_file:
        return ()
    token = read_file(args.token_file, "token file").decode("utf-8", "replace").strip()
    if not token:
        raise ClientError(f"token file {args.token_file} is empty")
    return (("authorization", "Bearer " + token),)


def as_json(message):
    fields = json_format.MessageToDict(message, preserving_proto_field_name=True,
                                       including_default_value_fields=True)
    return json.dumps(fields, sort_keys=True, ensure_ascii=False)


def health(pb, stub, args):
    answer = stub.GetHealth(pb.GetHealthRequest(), metadata=call_metadata(args), timeout=HEALTH_TIMEOUT_SECONDS)
    if args.json:
        print(as_json(answer))
    else:
        print(f"{answer.service} {answer.version}: {'ok' if answer.ok else 'NOT ok'}")
    return 0 if answer.ok else 1


def when(unix_seconds):
    if not unix_seconds:
        return "-"
    return datetime.datetime.fromtimestamp(unix_seconds, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%SZ")


def status(pb, stub, args):
    answer = stub.GetStatus(pb.GetStatusRequest(), metadata=call_metadata(args), timeout=STATUS_TIMEOUT_SECONDS)
    if args.json:
        print(as_json(answer))
        return 0
    rows = [("BINARY", "INSTALLED", "SIZE", "SHA256", "UNIT", "STATE", "PID", "LAST UPDATE", "FINISHED", "MESSAGE")]
    for b in answer.binaries:
        state = f"{b.unit_active_state}/{b.unit_sub_state or '-'}" if b.unit_active_state else "-"
        rows.append((b.name, "yes" if b.installed else "no", str(b.size_bytes) if b.installed else "-",
                     b.sha256[:12] or "-", b.unit or "-", state, str(b.unit_main_pid or "-"),
                     b.last_result or "-", when(b.last_finished_unix), " ".join(b.last_message.split())))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]) - 1)]
    for row in rows:
        print(("  ".join(cell.ljust(width) for cell, width in zip(row, widths)) + "  " + row[-1]).rstrip())
    return 0


def update(pb, stub, args):
    # A real HMI asks the operator to confirm before it sends the token.
    request = pb.RunUpdateRequest(binary=args.binary, base_url=args.base_url or "", confirm_token=CONFIRM_TOKEN)
    # No deadline: a plan may run for many minutes (each unit stop or start
    # may take up to three).
    for message in stub.RunUpdate(request, metadata=call_metadata(args)):
        if args.json:
            print(as_json(message), flush=True)
        elif message.kind == 1:
            print(message.message, flush=True)
        elif message.kind == 2:
            print(message.line, flush=True)
        if message.kind == 3:
            if not args.json:
                outcome = "succeeded" if message.success else "FAILED"
                print(f"Update {outcome} (exit_code {message.exit_code}): {message.message}", flush=True)
                if args.log:
                    print("--- log ---\n" + message.log, end="", flush=True)
            return exit_status(message.exit_code)
    raise ClientError("the stream ended without a final result")


def exit_status(exit_code):
    if exit_code not in EXIT_STATUS:
        raise ClientError(f"unexpected exit_code {exit_code} in the final result")
    return EXIT_STATUS[exit_code]


class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        sys.stderr.write(f"{self.prog}: error: {message}\n")
        sys.exit(NO_RESULT)


def add_connection_options(parser, defaults):
    """The options every subcommand takes. Before the subcommand they get
    their defaults; after it, only what is given (argparse would otherwise
    overwrite a value given before the subcommand with the default)."""
    def default(value):
        return value if defaults else argparse.SUPPRESS
    parser.add_argument("--address", default=default("127.0.0.1:50054"),
                        help="server HOST:PORT (default: 127.0.0.1:50054)")
    parser.add_argument("--token-file", default=default(None),
                        help="file holding the bearer token for the authorization header")
    parser.add_argument("--tls-ca", default=default(None),
                        help="connect with TLS, verifying the server against this CA (PEM)")
    parser.add_argument("--tls-cert", default=default(None),
                        help="client certificate for mutual TLS (PEM; with --tls-key)")
    parser.add_argument("--tls-key", default=default(None), help="private key of --tls-cert (PEM)")
    parser.add_argument("--json", action="store_true", default=default(False),
                        help="print each message as one JSON line")
    parser.add_argument("--proto", default=default(DEFAULT_PROTO),
                        help="the service's .proto (default: the repository's)")


def parse_args(argv):
    common = Parser(add_help=False)
    add_connection_options(common, defaults=False)

    parser = Parser(prog="hmi_client.py", description="Example HMI client for orvex-edge-updater's gRPC service.")
    add_connection_options(parser, defaults=True)
    commands = parser.add_subparsers(dest="command", required=True, parser_class=Parser)
    commands.add_parser("health", parents=[common], help="ask the engine for its health")
    commands.add_parser("status", parents=[common], help="show what is installed and how each update ended")
    run = commands.add_parser("update", parents=[common], help="run one update plan and show its stream")
    run.add_argument("binary", help="BINARY[,BINARY...] or all")
    run.add_argument("--base-url", help="firmware base URL for this run (default: the device's)")
    run.add_argument("--log", action="store_true", help="print the run's log after the result")
    return parser.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    try:
        pb, pb_grpc = load_stubs(args.proto)
        with open_channel(args) as channel:
            stub = pb_grpc.OrvexEdgeUpdaterStub(channel)
            commands = {"health": health, "status": status, "update": update}
            return commands[args.command](pb, stub, args)
    except grpc.RpcError as e:
        sys.stderr.write(f"hmi_client: {e.code().name}: {e.details()}\n")
    except ClientError as e:
        sys.stderr.write(f"hmi_client: {e}\n")
    except OSError as e:
        sys.stderr.write(f"hmi_client: {e}\n")
    except KeyboardInterrupt:
        sys.stderr.write("hmi_client: interrupted; an accepted update goes on running on the device\n")
    return NO_RESULT


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
