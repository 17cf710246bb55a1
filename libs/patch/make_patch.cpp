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

Expected<std::vector<std::uint8_t>> make_patch_with(std::span<const std::uint8_t> base,
                                                    std::span<const std::uint8_t> result,
                                                    const MakeOptions& options) {
  RawHeader header;
  header.base_size = base.size();
  header.base_sha256 = sha256_of(base);
  header.result_size = result.size();
  header.result_sha256 = sha256_of(result);

  // arm64 executables are diffed with their branch targets made absolute;
  // anything else as it is.
  const CodeKind base_kind = code_kind(base);
  const CodeKind result_kind = code_kind(result);
  std::vector<std::uint8_t> filtered_base;
  std::vector<std::uint8_t> filtered_result;
  const bool wanted = options.code_filter &&
                      (base_kind.filter != Filter::x86_64_branches || options.x86_64_filter);
  if (wanted && base_kind.filter != Filter::none && base_kind.filter == result_kind.filter) {
    header.filter = base_kind.filter;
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
  return write_patch(header, *streams);
}

}  // namespace orvex::patch
