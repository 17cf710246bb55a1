#include "http2/tls_byte_stream.hpp"

#include <string_view>

#include <asio/post.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/x509.h>

namespace orvex::http2 {
namespace {

using TlsSocket = asio::ssl::stream<asio::ip::tcp::socket>;

class TlsByteStream final : public ByteStream {
 public:
  // Keeps the context alive as long as the stream that refers to it.
  TlsByteStream(std::unique_ptr<TlsSocket> stream, std::shared_ptr<asio::ssl::context> context)
      : context_(std::move(context)), stream_(std::move(stream)) {}

  void async_read_some(asio::mutable_buffer buffer, Handler handler) override {
    stream_->async_read_some(buffer, std::move(handler));
  }

  void async_write(asio::const_buffer buffer, Handler handler) override {
    asio::async_write(*stream_, buffer, std::move(handler));
  }

  // No close_notify: the peer is gone or misbehaved, or both sides are
  // done with the HTTP/2 connection, which has its own goodbye (GOAWAY).
  void close() override {
    std::error_code ignored;
    stream_->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream_->lowest_layer().close(ignored);
  }

  asio::any_io_executor executor() override { return stream_->get_executor(); }

  std::string peer_certificate_subject() override {
    X509* certificate = SSL_get1_peer_certificate(stream_->native_handle());
    if (certificate == nullptr) return {};
    std::string subject;
    if (BIO* bio = BIO_new(BIO_s_mem()); bio != nullptr) {
      if (X509_NAME_print_ex(bio, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) >= 0) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(bio, &data);
        if (data != nullptr && size > 0) subject.assign(data, static_cast<std::size_t>(size));
      }
      BIO_free(bio);
    }
    X509_free(certificate);
    return subject;
  }

 private:
  std::shared_ptr<asio::ssl::context> context_;
  std::unique_ptr<TlsSocket> stream_;
};

// One handshake in progress, with the timer that ends it.
struct Handshake {
  Handshake(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> ssl_context,
            std::unique_ptr<ConnectionTable::Place> table_place, TlsReadyHandler ready)
      : context(std::move(ssl_context)),
        stream(std::make_unique<TlsSocket>(std::move(socket), *context)),
        deadline(stream->get_executor()),
        place(std::move(table_place)),
        on_ready(std::move(ready)) {}

  // Ends the handshake: its pending operations complete with an error.
  void abandon() {
    std::error_code ignored;
    stream->lowest_layer().close(ignored);
  }

  std::shared_ptr<asio::ssl::context> context;
  std::unique_ptr<TlsSocket> stream;
  asio::steady_timer deadline;
  std::unique_ptr<ConnectionTable::Place> place;
  TlsReadyHandler on_ready;
};

// The ALPN select callback has already refused anything but "h2"; this
// guards against a context set up without it.
bool agreed_on_h2(TlsSocket& stream) {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
  return protocol != nullptr && std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2";
}

}  // namespace

void accept_tls(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
                std::chrono::milliseconds limit, std::unique_ptr<ConnectionTable::Place> place,
                TlsReadyHandler on_ready) {
  std::error_code ignored;
  // Small frames (a health answer, a progress message) go out at once.
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto handshake =
      std::make_shared<Handshake>(std::move(socket), std::move(context), std::move(place), std::move(on_ready));
  const auto executor = handshake->stream->get_executor();
  // The timer and the table hold only weak references: a finished
  // handshake cancels the one and hands the other on, and a handshake that
  // is gone has nothing left to close.
  const std::weak_ptr<Handshake> weak = handshake;
  if (handshake->place) {
    handshake->place->on_end([weak, executor] {
      asio::post(executor, [weak] {
        if (auto pending = weak.lock(); pending && pending->stream) pending->abandon();
      });
    });
  }

  handshake->deadline.expires_after(limit);
  handshake->deadline.async_wait([weak](std::error_code ec) {
    if (ec) return;
    if (auto pending = weak.lock(); pending && pending->stream) pending->abandon();
  });

  handshake->stream->async_handshake(asio::ssl::stream_base::server, [handshake](std::error_code ec) {
    handshake->deadline.cancel();
    if (ec || !agreed_on_h2(*handshake->stream)) return handshake->abandon();
    handshake->on_ready(std::make_unique<TlsByteStream>(std::move(handshake->stream), handshake->context),
                        std::move(handshake->place));
  });
}

}  // namespace orvex::http2
