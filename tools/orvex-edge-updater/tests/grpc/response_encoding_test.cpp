// The wire form of responses: defaults are not written, fields come in
// field-number order, negative int32 values take ten bytes.
#include <gtest/gtest.h>

#include <string>

#include "grpc/grpc_edge_updater.hpp"
#include "grpc/message_framing.hpp"
#include "orvex_edge_updater.pb.h"

namespace orvex::grpc {
namespace {

using namespace std::string_literals;

TEST(ResponseEncoding, HealthAnswerIs34Bytes) {
  GrpcEdgeUpdater service;
  const auto answer = service.get_health({});
  const std::string bytes = std::get<0>(answer).SerializeAsString();
  EXPECT_EQ(bytes, "\x08\x01\x12\x17orvex-edge-updater gRPC\x1a\x05" "0.1.0"s);
  EXPECT_EQ(bytes.size(), 34u);
  EXPECT_EQ(frame_message(bytes).substr(0, 5), "\x00\x00\x00\x00\x22"s);
}

TEST(ResponseEncoding, EventWithDefaultsCarriesOnlySetFields) {
  orvex_edge_updater::RunUpdateProgress progress;
  progress.set_kind(2);
  progress.set_phase("all_done");
  progress.set_message("m");
  progress.set_line("l");
  EXPECT_EQ(progress.SerializeAsString(), "\x08\x02\x2a\x08" "all_done" "\x32\x01m\x3a\x01l"s);
}

TEST(ResponseEncoding, NegativeExitCodeTakesTenBytes) {
  orvex_edge_updater::RunUpdateProgress progress;
  progress.set_kind(3);
  progress.set_exit_code(-1);
  EXPECT_EQ(progress.SerializeAsString(), "\x08\x03\x48\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s);
}

TEST(ResponseEncoding, FinalSuccessCarriesKindMessageSuccessLog) {
  orvex_edge_updater::RunUpdateProgress progress;
  progress.set_kind(3);
  progress.set_message("ok");
  progress.set_success(true);
  progress.set_exit_code(0);
  progress.set_log("a\n");
  EXPECT_EQ(progress.SerializeAsString(), "\x08\x03\x32\x02ok\x40\x01\x52\x02" "a\n"s);
}

}  // namespace
}  // namespace orvex::grpc
