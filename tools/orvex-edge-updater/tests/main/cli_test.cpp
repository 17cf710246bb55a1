#include "main/cli.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "engine/base_url.hpp"
#include "main/settings.hpp"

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
      {{"--status"}, false, {}, std::nullopt, false},
      {{"--status", "--base-url", "https://h/x/"}, false, {}, "https://h/x/", false},
  };
  for (const auto& c : cases) {
    const Parse p = parse(c.args);
    ASSERT_TRUE(p.outcome.args) << ::testing::PrintToString(c.args) << p.err;
    EXPECT_EQ(p.outcome.args->all, c.all);
    EXPECT_EQ(p.outcome.args->binary, c.binary);
    EXPECT_EQ(p.outcome.args->base_url, c.base_url);
    EXPECT_EQ(is_one_shot(*p.outcome.args), c.one_shot);
    EXPECT_EQ(p.outcome.args->status, std::find(c.args.begin(), c.args.end(), "--status") != c.args.end());
    EXPECT_EQ(p.out + p.err, "");
  }
}

TEST(Cli, HelpGoesToStdoutWithStatusZero) {
  // Help before the first usage error wins over it.
  for (const auto& args : {std::vector<std::string>{"--help"},
                           {"-h"},
                           {"--all", "--help"},
                           {"-h", "--bogus", "--all", "--all"}}) {
    const Parse p = parse(args);
    EXPECT_FALSE(p.outcome.args);
    EXPECT_EQ(p.outcome.exit_status, 0);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.out, parse({"--help"}).out);
  }
}

// What a reader of the help must find: the description, the usage line,
// the three options and their value names (no help text of their own),
// the two modes, every setting with its default, and the exit statuses.
TEST(Cli, HelpHoldsWhatAReaderAsksNext) {
  const std::string help = parse({"--help"}).out;
  EXPECT_TRUE(help.starts_with(std::string(DESCRIPTION) + "\n")) << help;
  for (const std::string_view fact :
       {"Usage: orvex-edge-updater [OPTIONS]", "  -h,--help ", "  --all  ", "  --binary BINARY ...  ",
        "  --base-url BASE_URL  ", "  server (no --all, no --binary)", "  one-shot (--all or --binary)",
        "\n  0    ", "\n  1    ", "\n  2    usage error", "\n  101  the runtime could not be built",
        "See orvex-edge-updater(1)."}) {
    EXPECT_NE(help.find(fact), std::string::npos) << fact;
  }
  for (const SettingRow& row : setting_table()) {
    const size_t at = help.find("\n  " + std::string(row.name) + "  " + std::string(row.help) + "\n");
    ASSERT_NE(at, std::string::npos) << row.name;
    EXPECT_NE(help.find("default: " + row.default_text, at), std::string::npos) << row.name;
  }
  EXPECT_NE(help.find("default: " + std::string(engine::default_firmware_base_url())), std::string::npos);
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
      {{"--status", "--all"}, "--status cannot be used with --all or --binary"},
      {{"--binary", "x", "--status"}, "--status cannot be used with --all or --binary"},
      {{"--status", "--status"}, "--status: At Most 1 required but received 2"},
      {{"--status", "--binary", "x", "--bogus"}, "--status cannot be used with --all or --binary"},
      {{"--status", "--bogus", "--all"}, "The following argument was not expected: --bogus"},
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
