#pragma once

#include <memory>
#include <string>

#include "grpc/bearer_token.hpp"
#include "grpc/call_router.hpp"
#include "http2/connection.hpp"
#include "http2/stream_handler.hpp"

namespace orvex::grpc {

// gRPC calls over one HTTP/2 connection: routes each request stream, reads
// its one length-prefixed message as it arrives, and answers with a
// trailers-only refusal, a unary message, or a server stream. With a
// `token`, RunUpdate and GetStatus calls must present it (GetHealth stays
// open for health probes). `peer` is named in the audit record of each
// plan the connection starts.
using ConnectionPeer = http2::PeerIdentity;

[[nodiscard]] std::unique_ptr<http2::StreamHandler> make_call_handler(
    std::shared_ptr<const CallRouter> server, std::shared_ptr<const BearerToken> token = nullptr,
    ConnectionPeer peer = {});

}  // namespace orvex::grpc
