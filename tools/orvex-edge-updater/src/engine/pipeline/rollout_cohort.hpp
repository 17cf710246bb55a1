#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace orvex::engine {

// The device's bucket for one rollout, 0..9999: the first 8 bytes of
// SHA-256(machine_id + "\n" + rollout_id), big-endian, modulo 10000. The
// same device always falls in the same bucket for a rollout, and each new
// rollout id draws the fleet anew.
[[nodiscard]] std::uint32_t rollout_bucket(std::string_view machine_id, std::string_view rollout_id);

// A device is in a rollout of `hundredths` (percent x 100) when its bucket
// is below it; without a machine id only a rollout to everyone includes it.
[[nodiscard]] bool in_rollout(const std::string* machine_id, std::string_view rollout_id, std::uint32_t hundredths);

// The first line of the machine id file (/etc/machine-id) without the
// white space around it; an error when it cannot be read or is empty.
[[nodiscard]] Expected<std::string> read_machine_id(const std::filesystem::path& path);

}  // namespace orvex::engine
