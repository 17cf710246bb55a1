// A minimal gRPC-over-HTTP/2 client for the server benchmark, so the figures
// measure the server rather than a client runtime.
//
//   orvex-bench-grpc-client health PORT CALLS IN_FLIGHT
//       GetHealth calls over one connection, IN_FLIGHT at a time; prints
//       "calls=N seconds=S calls_per_second=R"
//   orvex-bench-grpc-client events PORT
//       one RunUpdate against orvex-bench-event-server, whose events carry
//       their CLOCK_MONOTONIC send time in nanoseconds as the message; prints
//       "events=N median_us=.. p99_us=.. max_us=.."
//
// With ORVEX_BENCH_TLS_CA set (a PEM CA file) the connection goes through
// TLS with ALPN "h2", verifying the server against that CA.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvex_edge_updater.pb.h"

namespace {

// CLOCK_MONOTONIC is shared by all processes of one machine, so on_data can subtract a send time
// stamped by the server process from a reading taken here.
std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The seconds are widened to 64 bits before the multiplication: 5 s and 7 ns give 5000000007,
  // already too large for 32 bits.
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// Builds a view, not a copy: `name` and `value` must stay alive until nghttp2_submit_request
// returns, which copies them because no NO_COPY flag is set. The casts only satisfy the C struct's
// non-const pointers.
nghttp2_nv header(std::string_view name, std::string_view value) {
  return {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
          const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Blocking TLS over a connected socket, or nothing for plain TCP.
SSL* tls_connect(int fd) {
  const char* ca = std::getenv("ORVEX_BENCH_TLS_CA");
  // Unset and empty both select plain TCP; the null result is what step() tests to choose between
  // SSL_write/SSL_read and write/read.
  if (ca == nullptr || *ca == '\0') return nullptr;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr || SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1) die("TLS CA");
  // With peer verification on, a certificate that does not chain to the CA fails SSL_connect, so
  // the run ends instead of measuring.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // ALPN's wire form puts a length byte before each protocol name; 2 is the length of "h2".
  static const unsigned char alpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn);
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the connection holds its own reference
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) die("TLS handshake");
  return ssl;
}

// One connection with its HTTP/2 session and per-stream buffers, all used from one thread. The
// session keeps `this` for its callbacks, so a Client must stay at its address. Work is queued by
// submit() and moves only in step(): sending pulls request bytes through read_body, and feeding
// received bytes runs on_data and on_close.
struct Client {
  int fd = -1;
  SSL* ssl = nullptr;
  nghttp2_session* session = nullptr;
  // Filled by submit(), drained by read_body and dropped by on_close.
  std::unordered_map<std::int32_t, std::string> bodies;  // request bytes to send per stream
  // When streaming, this holds only the bytes of a message not yet complete; otherwise the
  // response gathers here until its stream closes.
  std::unordered_map<std::int32_t, std::string> received;
  std::size_t completed = 0;
  std::vector<std::int64_t> latencies_ns;
  // Set before the first step(), so that on_data parses messages from the first chunk on.
  bool streaming = false;

  explicit Client(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    int one = 1;
    // Without this, Nagle's algorithm could hold back a small write until earlier data is
    // acknowledged, adding client delay to the figures.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The handshake has to finish before any HTTP/2 byte is sent, since the session's output then
    // travels inside TLS.
    ssl = tls_connect(fd);

    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Client::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Client::on_close);
    // The session copies the callback table, so the table can be deleted right after.
    nghttp2_session_client_new(&session, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    // HTTP/2 requires a SETTINGS frame at the start of the connection, even an empty one. It is
    // only queued here and leaves with the first step().
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  }

  void submit(std::string_view path, std::string message) {
    // The gRPC message prefix: byte 0 stays zero for "not compressed", and bytes 1 to 4 take the
    // length, most significant first. A 300-byte message (0x12C) starts 00 00 00 01 2C.
    std::string body(5, '\0');
    const auto length = static_cast<std::uint32_t>(message.size());
    for (int i = 0; i < 4; ++i) body[static_cast<std::size_t>(1 + i)] = static_cast<char>(length >> (24 - 8 * i));
    body += message;
    // HTTP/2 wants the pseudo-headers, those starting with a colon, before the regular ones; gRPC
    // requires "te: trailers".
    const nghttp2_nv nva[] = {header(":method", "POST"), header(":scheme", "http"), header(":path", path),
                              header(":authority", "localhost"), header("content-type", "application/grpc"),
                              header("te", "trailers")};
    nghttp2_data_provider provider{};
    provider.read_callback = &Client::read_body;
    const std::int32_t id = nghttp2_submit_request(session, nullptr, nva, std::size(nva), &provider, nullptr);
    if (id < 0) die("submit");
    // The stream id is known only after submitting. Storing the body this late is in time, because
    // read_body first runs when step() asks the session for output.
    bodies[id] = std::move(body);
  }

  // Sends what the session has in one write (as a client's transport
  // batches its frames: over TLS, one record per frame would measure the
  // client's record count, not the server), then reads once and feeds it in.
  void step() {
    std::string out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session, &data);
      if (n < 0) die("mem_send");
      if (n == 0) break;
      // The session's pointer is valid only until the next nghttp2_session_mem_send call, so the
      // bytes are copied out at once.
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    // A write may take only part of the data; the loop goes on from `sent` until everything is
    // out.
    for (std::size_t sent = 0; sent < out.size();) {
      const auto w = ssl != nullptr ? SSL_write(ssl, out.data() + sent, static_cast<int>(out.size() - sent))
                                    : write(fd, out.data() + sent, out.size() - sent);
      if (w <= 0) die("write");
      sent += static_cast<std::size_t>(w);
    }
    std::uint8_t buffer[65536];
    // This blocks until the server sends something, so step() is called only while an answer is
    // still expected. A closed connection gives 0 and ends the run.
    const auto r = ssl != nullptr ? SSL_read(ssl, buffer, static_cast<int>(sizeof buffer))
                                  : read(fd, buffer, sizeof buffer);
    if (r <= 0) die("read");
    // Bytes may stop in the middle of a frame; the session keeps the partial state for the next
    // call. Replies it queues meanwhile, such as acknowledgements and window updates, leave with
    // the next step().
    if (nghttp2_session_mem_recv(session, buffer, static_cast<std::size_t>(r)) < 0) die("mem_recv");
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto& body = static_cast<Client*>(user)->bodies[id];
    // A body larger than `length` goes out over several calls, each taking the front and erasing
    // it.
    const std::size_t n = std::min(length, body.size());
    std::memcpy(buf, body.data(), n);
    body.erase(0, n);
    // EOF ends the client's side of the stream, telling the server that no further message
    // follows.
    if (body.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* user) {
    auto* self = static_cast<Client*>(user);
    // DATA chunks do not line up with gRPC messages: one chunk may hold several messages or a
    // fraction of one, hence the buffer per stream.
    auto& got = self->received[id];
    got.append(reinterpret_cast<const char*>(data), len);
    if (!self->streaming) return 0;
    // Each complete message: note its arrival against the send time it carries.
    while (got.size() >= 5) {
      std::size_t length = 0;
      // Reverses the prefix written by submit(): 00 00 01 2C gives 300, so 305 bytes must be
      // present. The unsigned cast keeps bytes above 0x7F from being sign-extended.
      for (int i = 1; i < 5; ++i) length = (length << 8) | static_cast<unsigned char>(got[static_cast<std::size_t>(i)]);
      if (got.size() < 5 + length) break;
      orvex_edge_updater::RunUpdateProgress progress;
      progress.ParseFromString(got.substr(5, length));
      // Only these events carry a time as their message; std::stoll would throw on ordinary text.
      if (progress.kind() == 2 && progress.phase() == "bench") {
        self->latencies_ns.push_back(monotonic_ns() - std::stoll(progress.message()));
      }
      got.erase(0, 5 + length);
    }
    return 0;
  }

  // Dropping both buffers keeps memory bounded by the streams in flight, however many calls are
  // made. The counter is what ends the loops in health() and events().
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto* self = static_cast<Client*>(user);
    self->bodies.erase(id);
    self->received.erase(id);
    ++self->completed;
    return 0;
  }
};

int health(int port, std::size_t calls, std::size_t in_flight) {
  Client client(port);
  orvex_edge_updater::GetHealthRequest request;
  const std::string message = request.SerializeAsString();
  std::size_t submitted = 0;
  // The clock starts after the Client is built, so connecting and the TLS handshake are not
  // counted.
  const auto start = std::chrono::steady_clock::now();
  while (client.completed < calls) {
    // Refills the window before each step. With 10 calls and 4 in flight, four are queued at
    // first; if one step closes two, two more follow. `completed` cannot pass `submitted`, so the
    // subtraction does not wrap.
    while (submitted < calls && submitted - client.completed < in_flight) {
      client.submit("/orvex_edge_updater.OrvexEdgeUpdater/GetHealth", message);
      ++submitted;
    }
    client.step();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("calls=%zu seconds=%.3f calls_per_second=%.0f\n", calls, seconds, static_cast<double>(calls) / seconds);
  return 0;
}

int events(int port) {
  Client client(port);
  client.streaming = true;
  orvex_edge_updater::RunUpdateRequest request;
  request.set_binary("path-planner");
  request.set_confirm_token("PROCEED");
  client.submit("/orvex_edge_updater.OrvexEdgeUpdater/RunUpdate", request.SerializeAsString());
  while (client.completed < 1) client.step();
  auto& l = client.latencies_ns;
  if (l.empty()) {
    std::fprintf(stderr, "no bench events received\n");
    return 1;
  }
  std::sort(l.begin(), l.end());
  const auto us = [](std::int64_t ns) { return static_cast<double>(ns) / 1000.0; };
  // Percentiles are picked by index from the sorted list: 1000 events use entries 500, 990 and
  // 999. For a non-empty list these indexes stay in range.
  std::printf("events=%zu median_us=%.1f p99_us=%.1f max_us=%.1f\n", l.size(), us(l[l.size() / 2]),
              us(l[l.size() * 99 / 100]), us(l.back()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "health") {
    return health(std::stoi(args[1]), std::stoul(args[2]), std::stoul(args[3]));
  }
  if (args.size() == 2 && args[0] == "events") return events(std::stoi(args[1]));
  std::fprintf(stderr, "usage: %s health PORT CALLS IN_FLIGHT | events PORT\n", argv[0]);
  return 2;
}
