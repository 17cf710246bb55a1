#include "patch/diff.hpp"

#include <divsufsort.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "patch/control_entry.hpp"

namespace orvex::patch {

namespace {

// Indices into the builds are signed 64-bit throughout, so no step can wrap
// on a 32-bit machine.
using Index = std::int64_t;

struct Match {
  Index position = 0;  // in the base
  Index length = 0;
};

Index common_prefix(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t limit = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < limit && a[i] == b[i]) ++i;
  return static_cast<Index>(i);
}

class SuffixMatcher {
 public:
  SuffixMatcher(std::span<const std::uint8_t> base, std::vector<saidx_t> suffixes)
      : base_(base), suffixes_(std::move(suffixes)) {}

  // The longest prefix of `wanted` found anywhere in the base.
  [[nodiscard]] Match longest(std::span<const std::uint8_t> wanted) const {
    if (suffixes_.empty() || wanted.empty()) return {};
    std::size_t low = 0;
    std::size_t high = suffixes_.size() - 1;
    while (high - low >= 2) {
      const std::size_t middle = low + (high - low) / 2;
      const auto suffix = base_.subspan(static_cast<std::size_t>(suffixes_[middle]));
      const std::size_t compared = std::min(suffix.size(), wanted.size());
      if (std::memcmp(suffix.data(), wanted.data(), compared) < 0) {
        low = middle;
      } else {
        high = middle;
      }
    }
    const Match at_low{suffixes_[low], common_prefix(base_.subspan(static_cast<std::size_t>(suffixes_[low])), wanted)};
    const Match at_high{suffixes_[high],
                        common_prefix(base_.subspan(static_cast<std::size_t>(suffixes_[high])), wanted)};
    return at_low.length >= at_high.length ? at_low : at_high;
  }

 private:
  std::span<const std::uint8_t> base_;
  std::vector<saidx_t> suffixes_;
};

// Writes the streams for one stretch: `forward` bytes matched from
// `base_at` against `result_at`, the rest up to `next_result_at` taken as
// is, then the base position moves to `next_base_at`. A stretch that makes
// no bytes only moves the base position: it is folded into the entry before
// it (the applier accepts such an entry only first).
class StreamWriter {
 public:
  StreamWriter(std::span<const std::uint8_t> base, std::span<const std::uint8_t> result, DiffStreams& out)
      : base_(base), result_(result), out_(out) {}

  void emit(Index result_at, Index base_at, Index forward, Index next_result_at, Index next_base_at) {
    for (Index i = 0; i < forward; ++i) {
      out_.diff.push_back(static_cast<std::uint8_t>(result_[static_cast<std::size_t>(result_at + i)] -
                                                    base_[static_cast<std::size_t>(base_at + i)]));
    }
    const Index extra_from = result_at + forward;
    out_.extra.insert(out_.extra.end(), result_.begin() + extra_from, result_.begin() + next_result_at);
    const ControlEntry entry{static_cast<std::uint64_t>(forward), static_cast<std::uint64_t>(next_result_at - extra_from),
                             next_base_at - (base_at + forward)};
    if (pending_ && entry.add_length == 0 && entry.copy_length == 0) {
      pending_->seek += entry.seek;
      return;
    }
    if (pending_) append_control_entry(out_.control, *pending_);
    pending_ = entry;
  }

  void finish() {
    if (pending_) append_control_entry(out_.control, *pending_);
    pending_.reset();
  }

 private:
  std::span<const std::uint8_t> base_;
  std::span<const std::uint8_t> result_;
  DiffStreams& out_;
  std::optional<ControlEntry> pending_;
};

}  // namespace

Expected<DiffStreams> diff_builds(std::span<const std::uint8_t> base, std::span<const std::uint8_t> result) {
  if (base.size() > MAX_BASE_SIZE) {
    return Error("the base build is too large to diff: " + std::to_string(base.size()) + " bytes, at most " +
                 std::to_string(MAX_BASE_SIZE));
  }
  std::vector<saidx_t> suffixes(base.size());
  if (!base.empty() &&
      divsufsort(base.data(), suffixes.data(), static_cast<saidx_t>(base.size())) != 0) {
    return Error("cannot sort the base build's suffixes");
  }
  const SuffixMatcher matcher(base, std::move(suffixes));

  DiffStreams out;
  StreamWriter writer(base, result, out);
  const Index base_size = static_cast<Index>(base.size());
  const Index result_size = static_cast<Index>(result.size());
  const auto base_at = [&](Index i) { return base[static_cast<std::size_t>(i)]; };
  const auto result_at = [&](Index i) { return result[static_cast<std::size_t>(i)]; };

  // The scan in the manner of bsdiff: walk the result looking for an exact
  // match that beats (by more than a few bytes) simply carrying on with the
  // previous match's offset; then extend the previous match forwards and
  // the new one backwards as far as they agree more than they differ.
  Index scan = 0;
  Index length = 0;
  Index match_at = 0;
  Index last_scan = 0;
  Index last_match = 0;
  Index last_offset = 0;
  while (scan < result_size) {
    Index old_score = 0;
    Index scored_to = scan += length;
    for (; scan < result_size; ++scan) {
      const Match found = matcher.longest(result.subspan(static_cast<std::size_t>(scan)));
      match_at = found.position;
      length = found.length;
      for (; scored_to < scan + length; ++scored_to) {
        const Index in_base = scored_to + last_offset;
        if (in_base >= 0 && in_base < base_size && base_at(in_base) == result_at(scored_to)) {
          ++old_score;
        }
      }
      if ((length == old_score && length != 0) || length > old_score + 8) break;
      const Index in_base = scan + last_offset;
      if (in_base >= 0 && in_base < base_size && base_at(in_base) == result_at(scan)) --old_score;
    }
    if (length == old_score && scan != result_size) continue;

    // How far the previous match carries forwards.
    Index forward = 0;
    {
      Index same = 0;
      Index best = 0;
      for (Index i = 0; last_scan + i < scan && last_match + i < base_size;) {
        if (base_at(last_match + i) == result_at(last_scan + i)) ++same;
        ++i;
        if (same * 2 - i > best * 2 - forward) {
          best = same;
          forward = i;
        }
      }
    }
    // How far the new match reaches backwards.
    Index backward = 0;
    if (scan < result_size) {
      Index same = 0;
      Index best = 0;
      for (Index i = 1; scan >= last_scan + i && match_at >= i; ++i) {
        if (base_at(match_at - i) == result_at(scan - i)) ++same;
        if (same * 2 - i > best * 2 - backward) {
          best = same;
          backward = i;
        }
      }
    }
    // Where they overlap, split at the point that keeps the most agreement.
    if (last_scan + forward > scan - backward) {
      const Index overlap = (last_scan + forward) - (scan - backward);
      Index same = 0;
      Index best = 0;
      Index split = 0;
      for (Index i = 0; i < overlap; ++i) {
        if (result_at(last_scan + forward - overlap + i) == base_at(last_match + forward - overlap + i)) ++same;
        if (result_at(scan - backward + i) == base_at(match_at - backward + i)) --same;
        if (same > best) {
          best = same;
          split = i + 1;
        }
      }
      forward += split - overlap;
      backward -= split;
    }

    writer.emit(last_scan, last_match, forward, scan - backward, match_at - backward);
    last_scan = scan - backward;
    last_match = match_at - backward;
    last_offset = match_at - scan;
  }
  writer.finish();
  return out;
}

}  // namespace orvex::patch
