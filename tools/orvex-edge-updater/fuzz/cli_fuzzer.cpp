// The command line: the input cut at NUL bytes is the argument vector
// (program path first). The parser must come back, never throw or abort,
// with either arguments or an exit status whose text it wrote.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "common/unicode.hpp"
#include "fuzz_support.hpp"
#include "main/cli.hpp"

using orvex::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> argv = orvex::fuzz::split(orvex::fuzz::as_text(data, size), '\0');
  std::ostringstream out, err;
  const orvex::cli::ParseOutcome outcome = orvex::cli::parse_updater_args(argv, out, err);

  if (!outcome.args) {
    // Help on standard output, or a usage error on standard error.
    require((outcome.exit_status == 0 && !out.str().empty() && err.str().empty()) ||
                (outcome.exit_status == 2 && out.str().empty() && !err.str().empty()),
            "help exits 0, a usage error 2, each with its text");
    return 0;
  }
  require(outcome.exit_status == 0, "parsed arguments exit 0");
  require(out.str().empty() && err.str().empty(), "parsed arguments print nothing");
  for (const std::string& value : outcome.args->binary) require(orvex::is_valid_utf8(value), "--binary is UTF-8");
  if (outcome.args->base_url) require(orvex::is_valid_utf8(*outcome.args->base_url), "--base-url is UTF-8");
  // Every value was typed: nothing reaches the arguments from elsewhere.
  for (const std::string& value : outcome.args->binary) {
    bool typed = value.empty();
    for (const std::string& arg : argv) typed = typed || arg.find(value) != std::string::npos;
    require(typed, "--binary values come from the command line");
  }
  return 0;
}
