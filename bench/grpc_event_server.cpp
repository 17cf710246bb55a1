// The gRPC server with an update step that only reports: a burst of events
// whose message is the CLOCK_MONOTONIC time they were handed to the sink, a
// millisecond apart, so the benchmark client can time event -> client.
//   ORVEX_BENCH_EVENTS  number of events per update (default 1000)
#include <time.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <cstdlib>

#include "main/runtime.hpp"
#include "engine/progress.hpp"
#include "grpc/grpc_edge_updater.hpp"
#include "main/settings.hpp"
#include "server/server.hpp"

int main() {
  auto runtime = orvex::Runtime::build();
  if (!runtime) return 101;
  const char* events = std::getenv("ORVEX_BENCH_EVENTS");
  const int count = std::stoi(events != nullptr ? events : "1000");
  auto settings = orvex::cli::load_settings(orvex::cli::process_environment(), orvex::cli::SettingUse::server);
  if (!settings) {
    std::cerr << settings.error().report();
    return 1;
  }
  auto service = std::make_shared<orvex::grpc::GrpcEdgeUpdater>(
      [count](std::string_view binary, const std::optional<std::string>&,
              const orvex::engine::ProgressSink& sink) -> orvex::Expected<void> {
        for (int i = 0; i < count; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          timespec ts{};
          clock_gettime(CLOCK_MONOTONIC, &ts);
          const std::string now = std::to_string(std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec);
          sink(now, orvex::engine::phase_event(binary, "bench", now));
        }
        return {};
      });
  auto served = orvex::server::run_server((*runtime)->loops(), settings->server, service);
  if (!served) std::cerr << served.error().report();
  return 1;
}
