#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace orvex::patch {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 fed piece by piece (OpenSSL), so a build is hashed as it streams.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  [[nodiscard]] Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

[[nodiscard]] Sha256Digest sha256_of(std::span<const std::uint8_t> bytes);

// The digest as lower-case hex.
[[nodiscard]] std::string hex_text(std::span<const std::uint8_t> bytes);

}  // namespace orvex::patch
