#include <vector>

#include "patch/code_filter.hpp"
#include "patch/diff.hpp"
#include "patch/make_options.hpp"
#include "patch/patch.hpp"
#include "patch/patch_format.hpp"
#include "patch/patch_writer.hpp"
#include "patch/sha256.hpp"

namespace orvex::patch {

Expected<std::vector<std::uint8_t>> make_patch(std::span<const std::uint8_t> base,
                                               std::span<const std::uint8_t> result) {
  return make_patch_with(base, result, MakeOptions{});
}

namespace {

// The patch of `base` and `result` as they are (no filter), or through
// `filter` when it is not none.
Expected<std::vector<std::uint8_t>> diff_through(RawHeader header, std::span<const std::uint8_t> base,
                                                 std::span<const std::uint8_t> result, const CodeKind& base_kind,
                                                 const CodeKind& result_kind, Filter filter,
                                                 const MakeOptions& options) {
  std::vector<std::uint8_t> filtered_base;
  std::vector<std::uint8_t> filtered_result;
  if (filter != Filter::none) {
    header.filter = filter;
    header.base_code = base_kind.code;
    header.result_code = result_kind.code;
    filtered_base.assign(base.begin(), base.end());
    filtered_result.assign(result.begin(), result.end());
    encode_file(header.filter, header.base_code, filtered_base);
    encode_file(header.filter, header.result_code, filtered_result);
    base = filtered_base;
    result = filtered_result;
  }
  auto streams = diff_builds(base, result);
  if (!streams) return std::move(streams).error().with_context("cannot diff the builds");
  return write_patch(header, *streams, {options.bzip2, options.format_version >= 2});
}

}  // namespace

Expected<std::vector<std::uint8_t>> make_patch_with(std::span<const std::uint8_t> base,
                                                    std::span<const std::uint8_t> result,
                                                    const MakeOptions& options) {
  RawHeader header;
  header.base_size = base.size();
  header.base_sha256 = sha256_of(base);
  header.result_size = result.size();
  header.result_sha256 = sha256_of(result);

  // Executables are diffed with their branch targets made absolute (arm64
  // always, Thumb-2 in format 2, x86-64 when asked); anything else as it is.
  const CodeKind base_kind = code_kind(base);
  const CodeKind result_kind = code_kind(result);
  const bool wanted = options.code_filter &&
                      (base_kind.filter != Filter::x86_64_branches || options.x86_64_filter) &&
                      version_for(base_kind.filter) <= options.format_version;
  const Filter filter =
      wanted && base_kind.filter == result_kind.filter ? base_kind.filter : Filter::none;
  auto filtered = diff_through(header, base, result, base_kind, result_kind, filter, options);
  // A filter can also make a patch larger (Thumb-2's on ARM-mode code, as
  // Go writes it): in format 2 both are made and the smaller kept.
  if (!filtered || filter == Filter::none || options.format_version < 2 || !options.measure_filter) return filtered;
  auto plain = diff_through(header, base, result, base_kind, result_kind, Filter::none, options);
  if (!plain) return plain;
  return plain->size() < filtered->size() ? std::move(plain) : std::move(filtered);
}

}  // namespace orvex::patch
