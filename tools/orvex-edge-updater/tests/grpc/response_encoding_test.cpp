// The health answer on the wire: 34 bytes, the version from the build.
#include <gtest/gtest.h>

#include <string>

#include "common/version.hpp"
#include "grpc/grpc_edge_updater.hpp"
#include "grpc/message_framing.hpp"

namespace orvex::grpc {
namespace {

using namespace std::string_literals;

TEST(ResponseEncoding, HealthAnswerIs34Bytes) {
  GrpcEdgeUpdater service{engine::UpdateStep()};
  const auto answer = service.get_health({});
  const std::string bytes = std::get<0>(answer).SerializeAsString();
  const std::string version(VERSION);
  ASSERT_EQ(version.size(), 5u) << "a version of another length changes the answer's size";
  EXPECT_EQ(bytes, "\x08\x01\x12\x17orvex-edge-updater gRPC\x1a\x05"s + version);
  EXPECT_EQ(bytes.size(), 34u);
  EXPECT_EQ(frame_message(bytes).substr(0, 5), "\x00\x00\x00\x00\x22"s);
  // Framed straight from the message, as the server sends it: the same bytes.
  EXPECT_EQ(frame_message(std::get<0>(answer)), "\x00\x00\x00\x00\x22"s + bytes);
}

}  // namespace
}  // namespace orvex::grpc
