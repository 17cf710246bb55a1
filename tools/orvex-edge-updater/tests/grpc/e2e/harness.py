"""Starting a server under test and talking to it: real gRPC calls through
grpcio, and raw HTTP/2 frames through h2 over a plain socket.

Paths come from the environment CTest sets:
  ORVEX_SERVER        the orvex-edge-updater executable
  ORVEX_TEST_SERVER   the same server with a scripted update step
  ORVEX_EMULATOR      in a cross build, the emulator that runs them (qemu-user)
  PYTHONPATH          includes the generated orvex_edge_updater_pb2
  ORVEX_TEST_CA_DIR   the test CA and its certificates (scripts/make-test-ca)
  ORVEX_TEST_TLS      "1": servers started here speak TLS, and every client
                      here connects through it (a suite run over TLS)
  ORVEX_TEST_ALLOW_SKIPS / ORVEX_ALLOW_SKIPS
                      "1": a test that cannot run here is skipped, not failed
"""
import functools
import os
import shlex
import socket
import ssl
import subprocess
import time
import unittest

import grpc
import h2.config
import h2.connection
import h2.events

import orvex_edge_updater_pb2 as pb

SERVICE = "/orvex_edge_updater.OrvexEdgeUpdater/"
HEALTH_PATH = SERVICE + "GetHealth"
RUN_UPDATE_PATH = SERVICE + "RunUpdate"
GET_STATUS_PATH = SERVICE + "GetStatus"
LISTENING = "orvex-edge-updater gRPC listening on http://"
TLS = os.environ.get("ORVEX_TEST_TLS") == "1"
SKIPS_ALLOWED = "1" in (os.environ.get("ORVEX_TEST_ALLOW_SKIPS"), os.environ.get("ORVEX_ALLOW_SKIPS"))


def cannot_run(reason):
    """A test that cannot run on this machine fails with the reason, so a run
    never passes with the code it covers untested, unless the run allows
    skips."""
    if SKIPS_ALLOWED:
        raise unittest.SkipTest(reason)
    raise AssertionError(f"cannot run here: {reason} (ORVEX_ALLOW_SKIPS=1 lets a run skip it)")


def needs(condition, reason):
    """Decorates a test method or class that can run only when `condition`
    holds; otherwise it goes through cannot_run."""
    def decorate(target):
        if condition:
            return target
        if isinstance(target, type):
            target.setUpClass = classmethod(lambda cls: cannot_run(reason))
            return target

        @functools.wraps(target)
        def refused(*_args, **_kwargs):
            cannot_run(reason)
        return refused
    return decorate


def ca_file(name):
    return os.path.join(os.environ["ORVEX_TEST_CA_DIR"], name)


def tls_server_env():
    """The settings for a server with the test CA's loopback certificate."""
    return {"ORVEX_EDGE_UPDATER_TLS_CERT": ca_file("server.pem"), "ORVEX_EDGE_UPDATER_TLS_KEY": ca_file("server.key")}


def tls_client_context(alpn=("h2",), client="client"):
    """A client context trusting the test CA, offering `alpn`, presenting
    the certificate pair `client` (None: none)."""
    context = ssl.create_default_context(cafile=ca_file("ca.pem"))
    if alpn:
        context.set_alpn_protocols(list(alpn))
    if client:
        context.load_cert_chain(ca_file(client + ".pem"), ca_file(client + ".key"))
    return context


def connect(port, tls=None):
    """A connected socket to the server; through TLS when `tls` (default:
    the suite's mode) says so."""
    sock = socket.create_connection(("127.0.0.1", port))
    if TLS if tls is None else tls:
        sock = tls_client_context().wrap_socket(sock, server_hostname="localhost")
    return sock


def secure_channel(address, client="client", token=None):
    """A grpcio channel through TLS to a server with the test certificate."""
    def read(name):
        with open(ca_file(name), "rb") as f:
            return f.read()
    credentials = grpc.ssl_channel_credentials(
        root_certificates=read("ca.pem"), private_key=read(client + ".key") if client else None,
        certificate_chain=read(client + ".pem") if client else None)
    return grpc.secure_channel(address, credentials, options=[("grpc.ssl_target_name_override", "localhost")])


def command(executable):
    """The argument vector that runs a server executable: in a cross build
    the build machine cannot run it directly, so the emulator goes first."""
    return shlex.split(os.environ.get("ORVEX_EMULATOR", "")) + [executable]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class Server:
    """A running server on a free loopback port; stop() kills it."""

    def __init__(self, executable, env=None, attempts=5, args=(), preexec_fn=None):
        """`args` follow the executable (the test server's limits);
        `preexec_fn` runs in the child before it starts (resource limits)."""
        for _ in range(attempts):
            self.port = free_port()
            full_env = dict(os.environ)
            if TLS:
                full_env.update(tls_server_env())
            full_env.update(env or {})
            full_env["ORVEX_EDGE_UPDATER_GRPC_ADDR"] = f"127.0.0.1:{self.port}"
            self.process = subprocess.Popen(command(executable) + list(args), env=full_env, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, preexec_fn=preexec_fn)
            self.listening_line = self.process.stdout.readline().decode()
            if self._wait_until_reachable():
                return
            self.stop()  # another process took the port meanwhile
        raise AssertionError("server did not start: " + self.listening_line)

    def _wait_until_reachable(self):
        while self.process.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.02)
        return False

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def alive(self):
        return self.process.poll() is None

    def rss_kib(self):
        return rss_kib(self.process.pid)

    def channel(self):
        return secure_channel(self.address) if TLS else grpc.insecure_channel(self.address)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def wait_until(condition, timeout=60, what="the condition"):
    """Polls `condition` until it holds; fails the test after `timeout` s."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


def health_stub(channel):
    return channel.unary_unary(HEALTH_PATH, request_serializer=pb.GetHealthRequest.SerializeToString,
                               response_deserializer=pb.GetHealthResponse.FromString)


def run_update_stub(channel):
    return channel.unary_stream(RUN_UPDATE_PATH, request_serializer=pb.RunUpdateRequest.SerializeToString,
                                response_deserializer=pb.RunUpdateProgress.FromString)


def frame(message: bytes, flag=0) -> bytes:
    return bytes([flag]) + len(message).to_bytes(4, "big") + message


class Response:
    """What one raw HTTP/2 stream received."""

    def __init__(self):
        self.headers = None      # list of (name, value) in order, str
        self.trailers = None
        self.data = b""
        self.ended = False
        self.reset = None        # error code of a RST_STREAM
        self.header_frames = 0

    def header(self, name):
        for n, v in self.headers or []:
            if n == name:
                return v
        return None

    def trailer(self, name):
        for n, v in self.trailers or []:
            if n == name:
                return v
        return None


def _text(pairs):
    return [(n.decode() if isinstance(n, bytes) else n, v.decode() if isinstance(v, bytes) else v)
            for n, v in pairs]


class RawClient:
    """A prior-knowledge HTTP/2 client that sends exactly what a test says."""

    def __init__(self, port, tls=None):
        self.sock = connect(port, tls)
        self.sock.settimeout(60)
        config = h2.config.H2Configuration(client_side=True, header_encoding=None, validate_outbound_headers=False,
                                           normalize_outbound_headers=False, validate_inbound_headers=False)
        self.conn = h2.connection.H2Connection(config=config)
        self.conn.initiate_connection()
        self.responses = {}
        self.closed = False
        self._send()

    def _send(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def request(self, path, body=None, end=True, extra_headers=(), method="POST"):
        stream_id = self.conn.get_next_available_stream_id()
        headers = [(":method", method), (":scheme", "http"), (":path", path), (":authority", "localhost"),
                   ("content-type", "application/grpc"), ("te", "trailers")] + list(extra_headers)
        self.conn.send_headers(stream_id, headers, end_stream=end and body is None)
        self.responses[stream_id] = Response()
        self._send()
        if body is not None:
            self.send_body(stream_id, body, end)
        return stream_id

    def send_body(self, stream_id, body, end=True):
        """Sends `body` as flow control allows, reading the server's frames meanwhile."""
        offset = 0
        while True:
            window = min(self.conn.local_flow_control_window(stream_id), self.conn.max_outbound_frame_size)
            chunk = body[offset:offset + window]
            last = offset + len(chunk) >= len(body)
            if chunk or last:
                self.conn.send_data(stream_id, chunk, end_stream=end and last)
                offset += len(chunk)
                self._send()
            if last:
                return
            if window == 0:
                self.receive_once()

    def receive_once(self):
        data = self.sock.recv(65536)
        if not data:
            self.closed = True
            return
        for event in self.conn.receive_data(data):
            self._handle(event)
        self._send()

    def _handle(self, event):
        sid = getattr(event, "stream_id", None)
        response = self.responses.get(sid)
        if isinstance(event, h2.events.ResponseReceived):
            response.headers = _text(event.headers)
            response.header_frames += 1
        elif isinstance(event, h2.events.TrailersReceived):
            response.trailers = _text(event.headers)
            response.header_frames += 1
        elif isinstance(event, h2.events.DataReceived):
            response.data += event.data
            self.conn.acknowledge_received_data(event.flow_controlled_length, sid)
        elif isinstance(event, h2.events.StreamEnded):
            response.ended = True
        elif isinstance(event, h2.events.StreamReset):
            if response is not None:
                response.reset = event.error_code
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.closed = True

    def wait(self, stream_id):
        response = self.responses[stream_id]
        while not response.ended and response.reset is None and not self.closed:
            self.receive_once()
        return response

    def close(self):
        self.sock.close()


def messages(data: bytes):
    """Splits a response body into its length-prefixed messages."""
    out = []
    while data:
        assert data[0] == 0, data[:5]
        length = int.from_bytes(data[1:5], "big")
        out.append(data[5:5 + length])
        assert len(data) >= 5 + length
        data = data[5 + length:]
    return out


def get_status_stub(channel):
    return channel.unary_unary(GET_STATUS_PATH, request_serializer=pb.GetStatusRequest.SerializeToString,
                               response_deserializer=pb.GetStatusResponse.FromString)
