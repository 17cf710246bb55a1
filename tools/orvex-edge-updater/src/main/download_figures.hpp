#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orvex::cli {

// A byte count for people: "512 B", "1.5 KiB", "64.0 MiB", "1.2 GiB".
[[nodiscard]] std::string byte_size_text(std::uint64_t bytes);

// The figures of one download-line redraw, fields two spaces apart: bytes so
// far; with a known total also the total, the percentage and, once a rate is
// known, the time left; the average rate since the download began once any
// time has passed. For example
//   "12.3 MiB / 64.0 MiB  19%  8.1 MiB/s  0:06 left"
//   "12.3 MiB  8.1 MiB/s"                  (no total announced)
[[nodiscard]] std::string download_figures(std::uint64_t received, std::optional<std::uint64_t> total,
                                           std::chrono::duration<double> elapsed);

}  // namespace orvex::cli
