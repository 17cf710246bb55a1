/*
 * Places a device in or out of a staged rollout. The machine id and the rollout id are hashed into
 * one of 10000 buckets, and the device takes part when its bucket is below the rollout's share.
 * The result depends only on the two ids, so it is the same at each check.
 */
#include "engine/pipeline/rollout_cohort.hpp"

#include <span>

#include "patch/sha256.hpp"
#include "files/durable_file.hpp"
#include "files/small_file.hpp"

namespace orvex::engine {

namespace {

constexpr std::uint32_t BUCKETS = 10000;
// A machine id is 32 hex digits; a file far larger is not one.
constexpr std::size_t MAX_MACHINE_ID_FILE_BYTES = 4096;
constexpr std::string_view BLANKS = " \t\r\v\f";

}  // namespace

std::uint32_t rollout_bucket(std::string_view machine_id, std::string_view rollout_id) {
  std::string input;
  input.reserve(machine_id.size() + 1 + rollout_id.size());
  // Neither id read by this program holds a line feed, so "ab" with "c" and "a" with "bc" give
  // different inputs.
  input.append(machine_id).append("\n").append(rollout_id);
  const patch::Sha256Digest digest =
      patch::sha256_of(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  std::uint64_t first = 0;
  // Reads the first eight digest bytes with the highest first, whatever the machine's byte order.
  for (std::size_t i = 0; i < 8; ++i) first = (first << 8) | digest[i];
  return static_cast<std::uint32_t>(first % BUCKETS);
}

bool in_rollout(const std::string* machine_id, std::string_view rollout_id, std::uint32_t hundredths) {
  // A full rollout needs no machine id, so this test comes before the null test.
  if (hundredths >= BUCKETS) return true;
  if (machine_id == nullptr) return false;
  // A share of 1250 takes buckets 0 to 1249. Raising it under the same id keeps the devices
  // already in.
  return rollout_bucket(*machine_id, rollout_id) < hundredths;
}

Expected<std::string> read_machine_id(const std::filesystem::path& path) {
  const std::string context = "no machine id in " + files::display_path(path);
  auto file = files::read_small_file(path.string(), MAX_MACHINE_ID_FILE_BYTES);
  if (!file) return std::move(file).error().with_context(context);
  std::string_view line(file->bytes);
  line = line.substr(0, line.find('\n'));
  const std::size_t first = line.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return Error("the file is empty").with_context(context);
  // For "  ab \r" the first index is 2 and the last 3, which leaves "ab".
  line = line.substr(first, line.find_last_not_of(BLANKS) - first + 1);
  return std::string(line);
}

}  // namespace orvex::engine
