#pragma once

#include <memory>
#include <string>

#include "grpc/bearer_token.hpp"
#include "grpc/call_router.hpp"
#include "http2/stream_handler.hpp"

namespace orvex::grpc {

// gRPC calls over one HTTP/2 connection: routes each request stream, reads
// its one length-prefixed message as it arrives, and answers with a
// trailers-only refusal, a unary message, or a server stream. With a
// `token`, RunUpdate and GetStatus calls must present it (GetHealth stays
// open for health probes).
//
// What the transport knows of the connection's peer, for audit records.
struct ConnectionPeer {
  std::string address;              // "127.0.0.1:40000", "[::1]:40000"
  std::string certificate_subject;  // mutual TLS: the client certificate's subject
};

[[nodiscard]] std::unique_ptr<http2::StreamHandler> make_call_handler(
    std::shared_ptr<const CallRouter> server, std::shared_ptr<const BearerToken> token = nullptr,
    ConnectionPeer peer = {});

}  // namespace orvex::grpc
