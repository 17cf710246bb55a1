#pragma once

#include <memory>

#include "grpc/bearer_token.hpp"
#include "grpc/call_router.hpp"
#include "http2/stream_handler.hpp"

namespace orvex::grpc {

// gRPC calls over one HTTP/2 connection: routes each request stream, reads
// its one length-prefixed message as it arrives, and answers with a
// trailers-only refusal, a unary message, or a server stream. With a
// `token`, RunUpdate calls must present it (GetHealth stays open for
// health probes).
[[nodiscard]] std::unique_ptr<http2::StreamHandler> make_call_handler(
    std::shared_ptr<const CallRouter> server, std::shared_ptr<const BearerToken> token = nullptr);

}  // namespace orvex::grpc
