#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/progress.hpp"
#include "engine/pipeline/update.hpp"
#include "support/firmware_server_process.hpp"
#include "support/testing.hpp"

namespace orvex::testing {

// One loopback HTTPS firmware server, an objects directory it serves, a
// temporary bin directory and a fake `timeout` first on PATH: the sandbox
// one update runs in.
class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest()
      : objects_(make_dir(root_ / "objects")),
        bin_dir_(root_ / "bin"),
        timeout_log_(root_ / "timeout.log"),
        request_log_(root_ / "requests.log"),
        server_(objects_, request_log_) {
    settings_.bin_dir = bin_dir_;
    settings_.state_dir = root_ / "state";
    settings_.pause_after_stop = std::chrono::milliseconds(0);
    set_env("PATH", path_with(install_fake_timeout(root_ / "tools")));
    set_env("FAKE_TIMEOUT_LOG", timeout_log_.string());
    // A proxy from the environment would take loopback requests elsewhere.
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      set_env(proxy, std::nullopt);
    }
  }

  ~PipelineTest() override {
    // Restore in reverse, so a variable set twice gets its first value back.
    while (!env_.empty()) env_.pop_back();
  }

  // An ELF-looking object of `size` bytes with a recognisable pattern.
  static std::string elf_object(size_t size, char seed = 'a') {
    std::string bytes = "\x7F" "ELF";
    for (size_t i = bytes.size(); i < size; ++i) bytes += static_cast<char>(seed + static_cast<char>(i % 23));
    bytes.resize(size);
    return bytes;
  }

  void publish(std::string_view binary, std::string_view bytes) {
    write_file(objects_ / (std::string(binary) + "-latest.firmware"), bytes);
  }

  // One update with the fixture's settings.
  Expected<void> run_update(std::string_view binary, const std::optional<std::string>& base_url,
                            const engine::ProgressSink& progress, const engine::DownloadProgress& download = {}) {
    return engine::run_update(binary, base_url, settings_, progress, download);
  }

  // Sets a variable for the rest of the test.
  void set_env(std::string name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<ScopedEnv>(std::move(name), std::move(value)));
  }

  [[nodiscard]] std::vector<std::string> requests() const { return split_lines(read_file(request_log_)); }
  // Each response the server finished: its status and the body bytes it sent.
  [[nodiscard]] std::vector<std::pair<int, std::uint64_t>> responses() const {
    std::vector<std::pair<int, std::uint64_t>> answered;
    for (const auto& line : split_lines(read_file(request_log_.string() + ".stats"))) {
      const size_t space = line.find(' ');
      answered.emplace_back(std::stoi(line.substr(0, space)), std::stoull(line.substr(space + 1)));
    }
    return answered;
  }
  [[nodiscard]] std::vector<std::string> timeout_calls() const { return split_lines(read_file(timeout_log_)); }

  // Names in the bin directory, sorted; the per-binary lock files
  // (".<binary>.lock") left out.
  [[nodiscard]] std::vector<std::string> bin_entries() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(bin_dir_, ignored)) {
      const std::string name = entry.path().filename().string();
      if (!(name.starts_with(".") && name.ends_with(".lock"))) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  [[nodiscard]] std::filesystem::perms mode_of(const std::filesystem::path& path) const {
    return std::filesystem::status(path).permissions();
  }

  // Every event as (line, text form), and each event's phase.
  struct Recorded {
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<std::string> phase_names;
    [[nodiscard]] engine::ProgressSink sink() {
      return [this](std::string_view line, engine::ProgressEvent event) {
        events.emplace_back(std::string(line), engine::event_text(event));
        phase_names.push_back(event.phase.value_or(""));
      };
    }
    [[nodiscard]] std::vector<std::string> phases() const { return phase_names; }
  };

  static std::filesystem::path make_dir(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    return dir;
  }

  TempDir root_;
  std::filesystem::path objects_;
  std::filesystem::path bin_dir_;
  std::filesystem::path timeout_log_;
  std::filesystem::path request_log_;
  FirmwareServerProcess server_;
  engine::UpdateSettings settings_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace orvex::testing
