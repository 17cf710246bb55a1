#pragma once

#include <filesystem>
#include <string_view>

#include "common/expected.hpp"
#include "minisign/minisign.hpp"
#include "signing/minisign_secret_key.hpp"

namespace orvex::publish {

// Whether anything (a link included) is at `path`.
[[nodiscard]] bool is_present(const std::filesystem::path& path);

// Replaces the file at `path` with `bytes` (mode 0644) durably, through a
// hidden file of this writer's own beside it, so a crash leaves nothing that
// stops the next publish; an error names the file.
[[nodiscard]] Expected<void> write_tree_file(const std::filesystem::path& path, std::string_view bytes);

// Removes `path`; one already gone is no error.
[[nodiscard]] Expected<void> remove_tree_file(const std::filesystem::path& path);

// The trusted comment of a signature this publisher writes, as the
// updater's version floor and object name checks read it:
// "timestamp:<seconds>\tfile:<object>".
[[nodiscard]] std::string signature_comment(std::string_view object_name, std::uint64_t unix_seconds);

// The untrusted comment of those signatures: who made them, with which key.
[[nodiscard]] std::string untrusted_comment(const signing::MinisignSecretKey& key);

// Whether the signature file at `path` is one this publisher would write
// for `bytes` with `signer`: over these bytes, by that key, its trusted
// comment exactly the one above for `object_name`, at any time.
[[nodiscard]] bool signature_is_current(const std::filesystem::path& path, std::string_view object_name,
                                        std::string_view bytes, const minisign::MinisignPublicKey& signer);

}  // namespace orvex::publish
