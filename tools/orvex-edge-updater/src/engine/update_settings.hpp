#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/expected.hpp"
#include "files/file_digest.hpp"

namespace orvex::engine {

class ReleaseSession;

// How a firmware object is fetched.
struct DownloadSettings {
  // Objects larger than this are refused before anything is staged.
  std::uint64_t max_object_bytes = std::uint64_t{1} << 30;
  // How often a download cut off mid-body is continued; 0: never (one attempt).
  unsigned retries = 0;
  // The wait before the first retry; it doubles for each later one, up to
  // `longest_retry_wait`.
  std::chrono::milliseconds first_retry_wait{std::chrono::seconds(1)};
  std::chrono::milliseconds longest_retry_wait{std::chrono::seconds(30)};
  // The most bytes per second a body may arrive at; 0: no limit.
  std::uint64_t max_rate = 0;
  // The wall clock, compared with the program's build time; empty: the
  // system clock.
  std::function<std::chrono::system_clock::time_point()> wall_clock;
  // The free bytes of the file system holding a directory; empty: what the
  // file system says.
  std::function<Expected<std::uint64_t>(const std::filesystem::path&)> free_space;
};

// How this process gets the right to stop and start a unit.
enum class UnitControl {
  // `sudo -n systemctl ...`, allowed by the packaged sudoers rule.
  sudo,
  // `systemctl --no-ask-password ...` as the service's own user, allowed by
  // the packaged polkit rule; works where no new privileges may be gained.
  polkit,
};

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
  // The state directory was named by the configuration. A default one that
  // cannot be used (a build run by a user without the package) means no
  // records and no word about it; a named one that cannot be used is
  // warned about.
  bool state_dir_named = false;
  // Where the Prometheus metrics file is written (node_exporter's textfile
  // collector reads it); empty: no metrics.
  std::filesystem::path metrics_dir;
  // How units are stopped and started.
  UnitControl unit_control = UnitControl::sudo;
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
  DownloadSettings download;
  // Asks first for a patch from the installed build to the new one
  // ("<object stem>.from-<sha256>.patch" beside the full object), and
  // reports what was fetched; off: only full objects, as always.
  bool firmware_delta = false;
  // The digests of installed files, shared with whoever else hashes them
  // (the status call); empty: each update hashes on its own.
  std::shared_ptr<files::FileDigestCache> installed_digests;
  // Goes by the signed release index at the base URL: a binary already on
  // the published build, not published, or not in its rollout is left as
  // it is; else the index's patch or object is fetched, and must be the
  // index's build. Off: the "-latest" objects, as always.
  bool firmware_release = false;
  // The file whose first line places this device in rollouts.
  std::filesystem::path machine_id_path = "/etc/machine-id";
  // The index one plan goes by, fetched once for all its targets; empty:
  // each update fetches it (conditionally) on its own.
  std::shared_ptr<ReleaseSession> release_session;
  // A file that a process at work keeps locked (flock) while it must not
  // lose its service: a one-shot run that finds it locked does nothing.
  // Empty: no hold.
  std::filesystem::path hold_file;
};

}  // namespace orvex::engine
