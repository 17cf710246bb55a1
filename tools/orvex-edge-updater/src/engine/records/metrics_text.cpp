/*
 * Writes a snapshot of the updater's state in the Prometheus text format. metrics_text walks the
 * snapshot once, and for each metric announces the family and then adds its samples to one growing
 * Exposition, whose text is taken at the end. Installation and last-update metrics follow the
 * snapshot's list of binaries, while counters follow the catalogue, so a binary that has never
 * been updated still shows its zeros. Release and held-run metrics appear only when the snapshot
 * carries them.
 */
#include "engine/records/metrics_text.hpp"

#include <array>
#include <utility>

#include "catalogue/catalogue.hpp"

namespace orvex::engine {

namespace {

// Pairs the result text as it is recorded with its label value, which has no space. The order
// matters: the counts in metrics_text are matched to these rows by index.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> RESULTS{{
    {"succeeded", "succeeded"},
    {"failed", "failed"},
    {"rolled back", "rolled_back"},
}};

using Labels = std::vector<std::pair<std::string_view, std::string>>;

// Collects the text in call order and checks nothing. The format wants a family's samples together
// below its header, so call family once for a name and then sample for all its values before
// starting the next family.
class Exposition {
 public:
  // The help text is written as it stands, so it must hold no line break or backslash.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }

  // Only label values are escaped; metric and label names must already be valid. With one label
  // the line reads name{binary="x"} 1, and with none the braces are left out.
  void sample(std::string_view name, const Labels& labels, std::string_view value) {
    text_.append(name);
    if (!labels.empty()) {
      text_.append("{");
      for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) text_.append(",");
        text_.append(labels[i].first).append("=\"").append(escape_label_value(labels[i].second)).append("\"");
      }
      text_.append("}");
    }
    text_.append(" ").append(value).append("\n");
  }

  // Moves the text out, so this must be the last call on the object.
  [[nodiscard]] std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

std::string flag(bool on) { return on ? "1" : "0"; }

// `counters_of` is the lookup made in metrics_text, passed in so that a binary without counters is
// treated the same way in both places.
template <class CountersOf>
void release_metrics(Exposition& out, const MetricsSnapshot::Release& release, const CountersOf& counters_of) {
  // Without an accepted check there is no sequence or time to show, so these families are left out
  // rather than given as 0, which would read as a date in 1970. The fetch counters below do not
  // depend on it.
  if (const auto& check = release.check) {
    out.family("orvex_edge_updater_release_index_sequence", "gauge", "The sequence of the accepted release index.");
    out.sample("orvex_edge_updater_release_index_sequence", {}, std::to_string(check->sequence));
    out.family("orvex_edge_updater_release_index_expiry_timestamp_seconds", "gauge",
               "When the accepted release index expires, in Unix seconds.");
    out.sample("orvex_edge_updater_release_index_expiry_timestamp_seconds", {}, std::to_string(check->expires_unix));
    out.family("orvex_edge_updater_release_last_check_timestamp_seconds", "gauge",
               "When the release index was last checked, in Unix seconds.");
    out.sample("orvex_edge_updater_release_last_check_timestamp_seconds", {}, std::to_string(check->checked_unix));
    out.family("orvex_edge_updater_held_back", "gauge",
               "Whether the last check held the binary back (1): the device is not yet in its build's rollout.");
    // Each catalogue binary gets a sample: one the check does not mention, or one with another
    // outcome, shows 0, so the series does not vanish when a hold ends.
    for (const catalogue::CatalogueEntry& entry : catalogue::ALLOWED_BINARIES) {
      const auto seen = check->binaries.find(std::string(entry.binary));
      out.sample("orvex_edge_updater_held_back", {{"binary", std::string(entry.binary)}},
                 flag(seen != check->binaries.end() && seen->second.outcome == "held_back"));
    }
  }
  out.family("orvex_edge_updater_fetches_total", "counter",
             "Builds fetched, as a patch from the installed build or as the full object.");
  for (const catalogue::CatalogueEntry& entry : catalogue::ALLOWED_BINARIES) {
    const BinaryCounters counters = counters_of(entry.binary);
    out.sample("orvex_edge_updater_fetches_total", {{"binary", std::string(entry.binary)}, {"kind", "patch"}},
               std::to_string(counters.patch_fetches));
    out.sample("orvex_edge_updater_fetches_total", {{"binary", std::string(entry.binary)}, {"kind", "full"}},
               std::to_string(counters.full_fetches));
  }
}

}  // namespace

std::string escape_label_value(std::string_view value) {
  std::string escaped;
  // Works in a single pass, so a backslash added by the escaping is never escaped again: a"b
  // becomes a\"b. Other bytes, UTF-8 included, are copied as they are.
  for (const char c : value) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string metrics_text(const MetricsSnapshot& snapshot) {
  Exposition out;
  out.family("orvex_edge_updater_info", "gauge", "The updater's own version.");
  out.sample("orvex_edge_updater_info", {{"version", snapshot.version}}, "1");

  out.family("orvex_edge_updater_installed", "gauge", "Whether the binary is installed (1) or missing (0).");
  for (const BinaryStatus& binary : snapshot.binaries) {
    out.sample("orvex_edge_updater_installed", {{"binary", binary.name}}, flag(binary.installed));
  }

  out.family("orvex_edge_updater_build_info", "gauge",
             "The build an installed binary is: the SHA-256 of its file and its signature time (Unix seconds; "
             "empty when unsigned or unknown).");
  for (const BinaryStatus& binary : snapshot.binaries) {
    // The facts are in the labels and the value is a constant 1, so a binary without a known hash
    // has nothing to show and is skipped.
    if (!binary.installed || binary.sha256.empty()) continue;
    // Zero or less stands for no signature time and gives an empty label, so that it is not shown
    // as a real time.
    const std::string signed_at = binary.signature_timestamp > 0 ? std::to_string(binary.signature_timestamp) : "";
    out.sample("orvex_edge_updater_build_info",
               {{"binary", binary.name}, {"sha256", binary.sha256}, {"signed_at", signed_at}}, "1");
  }

  out.family("orvex_edge_updater_last_update_timestamp_seconds", "gauge",
             "When the binary's last update ended, in Unix seconds.");
  for (const BinaryStatus& binary : snapshot.binaries) {
    // An empty result means that no update is on record; a sample would show a finishing time that
    // never was.
    if (binary.last_result.empty()) continue;
    out.sample("orvex_edge_updater_last_update_timestamp_seconds", {{"binary", binary.name}},
               std::to_string(binary.last_finished_unix));
  }

  out.family("orvex_edge_updater_last_update_result", "gauge",
             "How the binary's last update ended: 1 for its result, 0 for the others.");
  for (const BinaryStatus& binary : snapshot.binaries) {
    if (binary.last_result.empty()) continue;
    // One sample for each known result, so a change moves the 1 and leaves no old series behind:
    // "rolled back" gives succeeded 0, failed 0, rolled_back 1. A text not in RESULTS gives three
    // zeros.
    for (const auto& [result, label] : RESULTS) {
      out.sample("orvex_edge_updater_last_update_result", {{"binary", binary.name}, {"result", std::string(label)}},
                 flag(binary.last_result == result));
    }
  }

  // Returns a copy, and empty counters for a binary the snapshot does not list. It holds a
  // reference to the snapshot, so it must not outlive this call.
  const auto counters_of = [&snapshot](std::string_view binary) {
    const auto found = snapshot.counters.find(binary);
    return found == snapshot.counters.end() ? BinaryCounters{} : found->second;
  };
  out.family("orvex_edge_updater_updates_total", "counter", "Updates finished on this device, by result.");
  for (const catalogue::CatalogueEntry& entry : catalogue::ALLOWED_BINARIES) {
    const BinaryCounters counters = counters_of(entry.binary);
    // Must stay in the order of RESULTS, as the loop takes the label and the count by the same
    // index.
    const std::array<std::uint64_t, 3> counts{counters.succeeded, counters.failed, counters.rolled_back};
    for (std::size_t i = 0; i < RESULTS.size(); ++i) {
      out.sample("orvex_edge_updater_updates_total",
                 {{"binary", std::string(entry.binary)}, {"result", std::string(RESULTS[i].second)}},
                 std::to_string(counts[i]));
    }
  }
  out.family("orvex_edge_updater_rollbacks_total", "counter",
             "Times the previous build was put back (health window or start-up recovery).");
  for (const catalogue::CatalogueEntry& entry : catalogue::ALLOWED_BINARIES) {
    out.sample("orvex_edge_updater_rollbacks_total", {{"binary", std::string(entry.binary)}},
               std::to_string(counters_of(entry.binary).rollbacks));
  }
  out.family("orvex_edge_updater_download_bytes_total", "counter",
             "Bytes of firmware received over the network, retries included.");
  for (const catalogue::CatalogueEntry& entry : catalogue::ALLOWED_BINARIES) {
    out.sample("orvex_edge_updater_download_bytes_total", {{"binary", std::string(entry.binary)}},
               std::to_string(counters_of(entry.binary).download_bytes));
  }
  if (snapshot.release) release_metrics(out, *snapshot.release, counters_of);
  // A count of 0 is still written; only an absent one drops the family.
  if (snapshot.held_runs) {
    out.family("orvex_edge_updater_held_runs_total", "counter",
               "One-shot runs that found the hold file locked and fetched and stopped nothing.");
    out.sample("orvex_edge_updater_held_runs_total", {}, std::to_string(*snapshot.held_runs));
  }
  return out.take();
}

}  // namespace orvex::engine
