#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace orvex::engine {

// What one update needs from the device's configuration. The layer that
// starts the program reads it from the environment and hands it down; the
// engine reads no environment of its own.
struct UpdateSettings {
  // Directory of the installed binaries (created when missing).
  std::filesystem::path bin_dir = "/data/halvorkin/bin";
  // The configured firmware base URL, used when a plan names none; blank:
  // the URL built into the program.
  std::string base_url;
  // A file of minisign public keys firmware must be signed with, besides
  // any built in; empty: none.
  std::string firmware_keys_path;
  // The updater's own records (swaps in progress, installed signature
  // times, the last update of each binary); created when first needed.
  std::filesystem::path state_dir = "/var/lib/orvex-edge-updater";
  // Seconds a started unit must stay up before its update counts; 0: the
  // update counts once the start command succeeded.
  unsigned health_seconds = 0;
  // How often the unit is asked about during the window.
  std::chrono::milliseconds health_poll_interval{500};
  // Lets a stopped service release its file before it is replaced.
  std::chrono::milliseconds pause_after_stop{750};
  // Told once when the update must wait for another update of the same
  // binary (another thread or process) to finish; may be empty.
  std::function<void(const std::string& notice)> lock_wait_notice;
};

}  // namespace orvex::engine
