// The target list, from the remote call's field and from the command line's
// values. Whatever comes in, a list that comes out is non-empty, has each
// catalogue name at most once and nothing else, ends with "fleet-agent"
// when that is in it, and keeps the catalogue's order for "all".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.hpp"
#include "fuzz_support.hpp"

using orvex::fuzz::require;
using orvex::catalogue::TargetList;

namespace {

void check_targets(const TargetList& targets) {
  require(!targets.empty(), "a target list is never empty");
  std::set<std::string> seen;
  for (const std::string& name : targets) {
    require(orvex::catalogue::find_catalogue_entry(name) != nullptr, "only catalogue names");
    require(seen.insert(name).second, "no duplicates");
  }
  const auto fleet_agent = std::find(targets.begin(), targets.end(), "fleet-agent");
  require(fleet_agent == targets.end() || fleet_agent + 1 == targets.end(), "fleet-agent goes last");
}

// The whole catalogue in its declared order, the fleet agent moved last.
void check_all(const TargetList& targets) {
  TargetList expected;
  for (const auto& entry : orvex::catalogue::ALLOWED_BINARIES) {
    if (entry.binary != "fleet-agent") expected.emplace_back(entry.binary);
  }
  expected.emplace_back("fleet-agent");
  require(targets == expected, "all is the whole catalogue");
}

}  // namespace

// The first byte picks the flag for --all; the rest, cut at NUL bytes, are
// the --binary values. The whole input is also the remote call's field.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = orvex::fuzz::as_text(data, size);

  if (const auto targets = orvex::catalogue::ordered_targets_from_binary_field(input)) {
    check_targets(*targets);
  }

  if (size == 0) return 0;
  const bool all = (data[0] & 1) != 0;
  const std::vector<std::string> values = orvex::fuzz::split(input.substr(1), '\0');
  const auto targets = orvex::catalogue::ordered_target_binaries(all, values);
  if (all) require(targets.has_value(), "--all always has targets");
  if (!targets) return 0;
  check_targets(*targets);
  if (all) check_all(*targets);
  if (!all) {
    // Every target was named in some value.
    for (const std::string& name : *targets) {
      require(std::any_of(values.begin(), values.end(),
                          [&name](const std::string& value) { return value.find(name) != std::string::npos; }),
              "targets come from the values");
    }
  }
  return 0;
}
