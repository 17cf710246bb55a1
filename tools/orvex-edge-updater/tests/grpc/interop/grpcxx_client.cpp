// The grpc++ client of the interoperability tests: stubs generated from the
// shipped .proto by protoc and grpc_cpp_plugin, calls as test_interop.py
// gives them, and what was decoded reported back.
//
//   orvex-interop-grpcxx-client <host:port>   < calls.json   > results.json
//
// calls.json:   [{"method": "GetStatus", "request": {...}, "metadata": [[key, value], ...]}, ...]
// results.json: [{"code": <gRPC status>, "details": "...", "responses": [{...}, ...]}, ...]
// Requests and responses travel in protobuf's JSON mapping with the .proto's
// field names (64-bit integers as decimal strings), so what is compared is
// exactly what the generated classes decoded.
#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "orvex_edge_updater.grpc.pb.h"

namespace {

namespace pb = orvex_edge_updater;
using nlohmann::json;

// A null value is parsed as an empty object and gives a message with its fields at their defaults.
// No parse options are passed, so an unknown field name is an error too, and the exception ends
// the whole run in main rather than just this call.
template <typename Message>
Message message_from(const json& value) {
  Message message;
  const auto parsed = google::protobuf::util::JsonStringToMessage(value.is_null() ? "{}" : value.dump(), &message);
  if (!parsed.ok()) throw std::runtime_error("request not of its type: " + parsed.ToString());
  return message;
}

json json_of(const google::protobuf::Message& message) {
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  // The printer leaves out fields at their default value unless told otherwise, so a decoded 0,
  // false or empty string would be missing from the results instead of being compared.
  options.always_print_primitive_fields = true;
  std::string text;
  const auto printed = google::protobuf::util::MessageToJsonString(message, &text, options);
  if (!printed.ok()) throw std::runtime_error("response not printable: " + printed.ToString());
  return json::parse(text);
}

void prepare(grpc::ClientContext& context, const json& wanted) {
  // The deadline is a point in time, set anew for each call; for RunUpdate it covers the whole
  // stream. A server that does not answer gives a DEADLINE_EXCEEDED status instead of a client
  // that hangs.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  if (const auto metadata = wanted.find("metadata"); metadata != wanted.end()) {
    for (const auto& pair : *metadata) {
      context.AddMetadata(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    }
  }
}

json result_of(const grpc::Status& status, json responses) {
  return {{"code", static_cast<int>(status.error_code())},
          {"details", status.error_message()},
          {"responses", std::move(responses)}};
}

template <typename Request, typename Response, typename Call>
json unary(const json& wanted, Call&& call) {
  // A ClientContext serves one call only, so it cannot be shared, and its deadline and metadata
  // must be set before the call starts.
  grpc::ClientContext context;
  prepare(context, wanted);
  const auto request = message_from<Request>(wanted.value("request", json::object()));
  Response response;
  const grpc::Status status = call(&context, request, &response);
  // A failed call has no response to report, so its list stays empty; a success gives exactly one
  // entry.
  return result_of(status, status.ok() ? json::array({json_of(response)}) : json::array());
}

json call(pb::OrvexEdgeUpdater::Stub& stub, const json& wanted) {
  const std::string method = wanted.at("method").get<std::string>();
  if (method == "GetHealth") {
    return unary<pb::GetHealthRequest, pb::GetHealthResponse>(
        wanted, [&stub](auto* context, const auto& request, auto* response) {
          return stub.GetHealth(context, request, response);
        });
  }
  if (method == "GetStatus") {
    return unary<pb::GetStatusRequest, pb::GetStatusResponse>(
        wanted, [&stub](auto* context, const auto& request, auto* response) {
          return stub.GetStatus(context, request, response);
        });
  }
  if (method == "RunUpdate") {
    grpc::ClientContext context;
    prepare(context, wanted);
    const auto request = message_from<pb::RunUpdateRequest>(wanted.value("request", json::object()));
    const auto reader = stub.RunUpdate(&context, request);
    json responses = json::array();
    pb::RunUpdateProgress progress;
    while (reader->Read(&progress)) responses.push_back(json_of(progress));
    // Finish gives the status once Read has returned false. Messages read before a failure are
    // kept: a stream that breaks after two messages reports both beside its error code.
    return result_of(reader->Finish(), std::move(responses));
  }
  throw std::runtime_error("no method " + method + " in the service");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: orvex-interop-grpcxx-client <host:port> < calls.json\n";
    return 2;
  }
  try {
    std::ostringstream input;
    input << std::cin.rdbuf();
    const json calls = json::parse(input.str());
    // The channel connects lazily, so an unreachable server becomes an error status of the calls,
    // not an exception here.
    const auto stub = pb::OrvexEdgeUpdater::NewStub(grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials()));
    json results = json::array();
    // Calls run one after another, which keeps the results in input order. They are printed only
    // when all are done: an exception leaves stdout empty and exits with 1, while a gRPC error
    // status is an ordinary result and exits with 0.
    for (const auto& wanted : calls) results.push_back(call(*stub, wanted));
    std::cout << results.dump() << "\n";
  } catch (const std::exception& error) {
    std::cerr << "orvex-interop-grpcxx-client: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
