// The grpc++ baseline of the HTTP/2 engine benchmark: a minimal synchronous
// grpc++ server, generated from the shipped .proto, that answers GetHealth
// with the same message as orvex-edge-updater. Only for bench/run-h2-limit.
//
//   orvex-bench-grpcxx-server <port>
#include <iostream>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "orvex_edge_updater.grpc.pb.h"

namespace {

class HealthOnly final : public orvex_edge_updater::OrvexEdgeUpdater::Service {
  grpc::Status GetHealth(grpc::ServerContext*, const orvex_edge_updater::GetHealthRequest*,
                         orvex_edge_updater::GetHealthResponse* response) override {
    response->set_ok(true);
    response->set_service("orvex-edge-updater gRPC");
    response->set_version("0.1.0");
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: orvex-bench-grpcxx-server <port>\n";
    return 2;
  }
  HealthOnly service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("127.0.0.1:") + argv[1], grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return 1;
  server->Wait();
  return 0;
}
