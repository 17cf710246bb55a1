#pragma once

#include <functional>
#include <memory>
#include <string>

#include "http2/byte_stream.hpp"
#include "http2/connection_table.hpp"
#include "http2/receive_budget.hpp"
#include "http2/server_limits.hpp"
#include "http2/stream_handler.hpp"

namespace orvex::http2 {

// Makes the layer above for one new connection.
using HandlerFactory = std::function<std::unique_ptr<StreamHandler>()>;

// Who is at the other end of an accepted connection, as the transport
// knows it.
struct PeerIdentity {
  std::string address;              // "127.0.0.1:40000", "[::1]:40000"; empty when unknown
  std::string certificate_subject;  // mutual TLS: the client certificate's subject
};

// Makes the handler factory of one accepted connection, knowing its peer.
using ConnectionHandlerFactory = std::function<HandlerFactory(const PeerIdentity& peer)>;

// Serves HTTP/2 (server side, prior knowledge) on one connected byte stream
// until the peer leaves or breaks the protocol. Everything the connection
// does runs on the stream's executor, as the HTTP/2 session is
// single-threaded. Request data is acknowledged within `budget` (as it
// arrives when there is none). Within `limits`: a peer that has not sent
// its preface by the handshake limit is dropped; a request that brings
// nothing new, or a response the peer's window holds back, for the stall
// limit is cancelled; a connection without open streams for the idle limit,
// or asked to end through its `place`, says GOAWAY and closes.
void serve_connection(std::unique_ptr<ByteStream> stream, const HandlerFactory& make_handler,
                      std::shared_ptr<ReceiveBudget> budget = nullptr, const ServerLimits& limits = {},
                      std::unique_ptr<ConnectionTable::Place> place = nullptr);

}  // namespace orvex::http2
