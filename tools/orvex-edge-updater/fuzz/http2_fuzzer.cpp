// Bytes from a peer, fed to the server side of one HTTP/2 connection with the
// gRPC call handling behind it: routing, message framing, the request walker
// and the service wrapper. The connection preface is put in front of the
// input, so the input is the peer's frames.
//
// RunUpdate is answered by a stand-in whose stream is complete at once (the
// real service runs each plan on a thread of its own, which a fuzzer cannot
// wait for deterministically); GetHealth by the real service.
//
// Input: the peer's frames. The first byte picks where the frames are cut
// into reads (0: one read).
//
// Properties: nothing crashes or leaks; the session either goes on or says
// it cannot; what it writes always starts with the server's SETTINGS; the
// request budget is back to zero once the session is gone.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/progress.hpp"
#include "fuzz_support.hpp"
#include "grpc/call_handler.hpp"
#include "grpc/grpc_edge_updater.hpp"
#include "grpc/progress_messages.hpp"
#include "grpc/call_router.hpp"
#include "http2/receive_budget.hpp"
#include "http2/session.hpp"

using orvex::fuzz::require;

namespace {

constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

class StandInService final : public orvex::grpc::UpdaterService {
 public:
  using orvex::grpc::UpdaterService::run_update;

  orvex::grpc::Answer<orvex_edge_updater::GetHealthResponse> get_health(
      const orvex_edge_updater::GetHealthRequest& request) override {
    return real_.get_health(request);
  }

  orvex::grpc::Answer<orvex::grpc::ProgressReceiver> run_update(
      const orvex_edge_updater::RunUpdateRequest& request) override {
    if (request.confirm_token() != "PROCEED") {
      return orvex::grpc::GrpcStatus{orvex::grpc::StatusCode::invalid_argument, "Confirm token required: PROCEED", {}};
    }
    auto [sender, receiver] = orvex::grpc::make_progress_queue();
    sender.send(orvex::grpc::start_notice());
    sender.send(orvex::grpc::map_json_to_progress(orvex::engine::phase_event(request.binary(), "download", "d")));
    sender.send(orvex::grpc::final_result({}, "log\n"));
    return std::move(receiver);
  }

 private:
  orvex::grpc::GrpcEdgeUpdater real_{orvex::engine::UpdateStep()};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto server =
      std::make_shared<const orvex::grpc::CallRouter>(std::make_shared<StandInService>());
  // Small enough that fuzz inputs reach the held-back paths.
  const auto budget = std::make_shared<orvex::http2::ReceiveBudget>(70000, 100000);

  std::uint8_t seed = 0;
  if (size > 0) {
    seed = data[0];
    ++data;
    --size;
  }
  std::string input(PREFACE);
  input.append(reinterpret_cast<const char*>(data), size);

  {
    auto handler = orvex::grpc::make_call_handler(server);
    auto session = orvex::http2::Session::create(
        *handler, [](orvex::http2::StreamId) { return std::function<void()>([] {}); }, budget);
    require(session != nullptr, "a session can be made");
    require(session->start(), "the server's SETTINGS can be queued");
    std::string output;
    require(session->take_output(output, SIZE_MAX), "the server's SETTINGS can be written");
    // A frame header: 3-byte length, type 4 (SETTINGS), flags, stream 0.
    require(output.size() >= 9 && output[3] == 4, "the server speaks first with SETTINGS");

    bool alive = true;
    std::string_view rest(input);
    std::uint32_t state = seed;
    while (alive && !rest.empty()) {
      std::size_t chunk = rest.size();
      if (seed != 0) {
        state = state * 1103515245u + 12345u;
        chunk = std::min<std::size_t>(rest.size(), 1 + ((state >> 16) & 63u));
      }
      alive = session->receive(reinterpret_cast<const std::uint8_t*>(rest.data()), chunk);
      rest.remove_prefix(chunk);
      if (alive) alive = session->take_output(output, SIZE_MAX);
    }
    if (alive) {
      session->retry_acknowledgements();
      session->cancel_stalled_requests(std::chrono::steady_clock::now() + std::chrono::minutes(2),
                                       std::chrono::seconds(60));
      (void)session->take_output(output, SIZE_MAX);
    }
  }
  require(budget->held() == 0, "a closed session gives its request bytes back");
  return 0;
}
