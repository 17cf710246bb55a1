#include "main/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "engine/base_url.hpp"

namespace orvex::cli {
namespace {

// One parse with captured output, as the program would see `args`.
struct Parse {
  ParseOutcome outcome;
  std::string out;
  std::string err;
};

Parse parse(std::vector<std::string> args, std::string program = "/usr/local/bin/orvex-edge-updater") {
  args.insert(args.begin(), std::move(program));
  std::ostringstream out;
  std::ostringstream err;
  Parse p{parse_updater_args(args, out, err), "", ""};
  p.out = out.str();
  p.err = err.str();
  return p;
}

TEST(Cli, AcceptedArgumentsAreKeptExactlyAsTyped) {
  struct Case {
    std::vector<std::string> args;
    bool all;
    std::vector<std::string> binary;
    std::optional<std::string> base_url;
    bool one_shot;
  };
  const Case cases[] = {
      {{}, false, {}, std::nullopt, false},
      {{"--base-url", "https://h/x/"}, false, {}, "https://h/x/", false},
      {{"--all", "--binary", "x"}, true, {"x"}, std::nullopt, true},
      {{"--binary", "A", "--binary", "B"}, false, {"A", "B"}, std::nullopt, true},
      {{"--binary", " A,B "}, false, {" A,B "}, std::nullopt, true},
      {{"--binary=A"}, false, {"A"}, std::nullopt, true},
      {{"--binary", ""}, false, {""}, std::nullopt, true},
      {{"--binary="}, false, {""}, std::nullopt, true},
      {{"--all", "--base-url", ""}, true, {}, "", true},
      {{"--base-url=", "--all"}, true, {}, "", true},
      {{"--binary", "caf\u00e9"}, false, {"caf\u00e9"}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    const Parse p = parse(c.args);
    ASSERT_TRUE(p.outcome.args) << ::testing::PrintToString(c.args) << p.err;
    EXPECT_EQ(p.outcome.args->all, c.all);
    EXPECT_EQ(p.outcome.args->binary, c.binary);
    EXPECT_EQ(p.outcome.args->base_url, c.base_url);
    EXPECT_EQ(is_one_shot(*p.outcome.args), c.one_shot);
    EXPECT_EQ(p.out + p.err, "");
  }
}

TEST(Cli, HelpGoesToStdoutWithStatusZero) {
  // The options carry no help text of their own; the footer answers what a
  // reader asks next.
  const std::string help =
      std::string(DESCRIPTION) +
      "\n"
      "Usage: orvex-edge-updater [OPTIONS]\n"
      "\n"
      "Options:\n"
      "  -h,--help                   Print this help message and exit\n"
      "  --all                       \n"
      "  --binary BINARY ...         \n"
      "  --base-url BASE_URL         \n"
      "\n"
      "Modes:\n"
      "  server (no --all, no --binary): serves the gRPC service for the HMI\n"
      "  one-shot (--all or --binary): runs one update plan; progress on stdout\n"
      "\n"
      "Environment:\n"
      "  ORVEX_EDGE_UPDATER_PROGRESS_JSONL  1: one-shot progress as JSON lines\n"
      "      default: text lines\n"
      "  ORVEX_EDGE_UPDATER_GRPC_ADDR  server listening address\n"
      "      default: 0.0.0.0:50054\n"
      "  ORVEX_FIRMWARE_BASE_URL  firmware base URL (https)\n"
      "      default: " +
      std::string(engine::default_firmware_base_url()) +
      "\n"
      "  HALVORKIN_BIN_DIR  directory of the installed binaries\n"
      "      default: /data/halvorkin/bin\n"
      "  ORVEX_FIRMWARE_PUBLIC_KEYS  minisign public keys firmware must be signed with\n"
      "      default: none (only keys built in, if any)\n"
      "  ORVEX_EDGE_UPDATER_TLS_CERT, ORVEX_EDGE_UPDATER_TLS_KEY  server over TLS\n"
      "      default: cleartext\n"
      "  ORVEX_EDGE_UPDATER_TLS_CLIENT_CA  clients need a certificate from this CA\n"
      "      default: no client certificate\n"
      "  ORVEX_EDGE_UPDATER_TOKEN_FILE  bearer token RunUpdate callers must send\n"
      "      default: no token\n"
      "\n"
      "Exit status:\n"
      "  0    the plan finished, or help was shown\n"
      "  1    the plan failed, or the server could not start or serve\n"
      "  2    usage error, or the target list was rejected\n"
      "  101  the runtime could not be built\n"
      "\n"
      "See orvex-edge-updater(1).\n";
  // Help before the first usage error wins over it.
  for (const auto& args : {std::vector<std::string>{"--help"},
                           {"-h"},
                           {"--all", "--help"},
                           {"-h", "--bogus", "--all", "--all"}}) {
    const Parse p = parse(args);
    EXPECT_FALSE(p.outcome.args);
    EXPECT_EQ(p.outcome.exit_status, 0);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.out, help);
  }
}

// 200 accepted "--binary" pairs, with two stray arguments and a help request
// after the pair numbered `index`.
std::vector<std::string> long_line_with_errors_at(int index) {
  std::vector<std::string> args;
  for (int i = 0; i < 200; ++i) {
    args.insert(args.end(), {"--binary", "b" + std::to_string(i)});
    if (i == index) args.emplace_back("first");
    if (i == index + 3) args.insert(args.end(), {"--all", "--all"});
    if (i == index + 5) args.emplace_back("--help");
  }
  return args;
}

TEST(Cli, UsageErrorsGoToStderrWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the first line, after "error: "
  };
  const Case cases[] = {
      {{"--bogus"}, "The following argument was not expected: --bogus"},
      {{"positional"}, "The following argument was not expected: positional"},
      {{"--binary"}, "--binary: 1 required BINARY missing"},
      {{"--all", "--base-url"}, "--base-url: 1 required BASE_URL missing"},
      {{"--all", "--all"}, "--all: At Most 1 required but received 2"},
      {{"--base-url", "a", "--base-url", "b"}, "--base-url: At Most 1 required but received 2"},
      {{"--binary", "bad\xFF"}, "--binary: value is not valid UTF-8 text"},
      {{"--base-url", "\xC3("}, "--base-url: value is not valid UTF-8 text"},
      {{"--all=false"}, "all was given a disallowed flag override"},
      // The left-most argument that is not accepted decides the message.
      {{"positional", "--all", "--all"}, "The following argument was not expected: positional"},
      {{"--all", "--all", "--bogus"}, "--all: At Most 1 required but received 2"},
      {{"--binary", "x", "--bogus", "--binary"}, "The following argument was not expected: --bogus"},
      {{"--bogus", "--help"}, "The following argument was not expected: --bogus"},
      {long_line_with_errors_at(0), "The following argument was not expected: first"},
      {long_line_with_errors_at(37), "The following argument was not expected: first"},
      {long_line_with_errors_at(199), "The following argument was not expected: first"},
  };
  for (const auto& c : cases) {
    const Parse p = parse(c.args, "./build/orvex-edge-updater");
    EXPECT_FALSE(p.outcome.args) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.outcome.exit_status, 2);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "error: " + c.message +
                         "\n\nUsage: orvex-edge-updater [OPTIONS]\n\nFor more information, try '--help'.\n");
  }
}

}  // namespace
}  // namespace orvex::cli
