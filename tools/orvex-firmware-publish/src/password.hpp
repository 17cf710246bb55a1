#pragma once

#include <optional>
#include <string>

#include "common/expected.hpp"
#include "signing/secret_bytes.hpp"

namespace orvex::publish {

// The password of an encrypted secret key: the first line of the file
// `password_file` names when it is set (its line end is not part of the
// password), otherwise asked on the terminal (standard input) without echo.
// Without either it is an error that says how to give one. The password is
// never shown, logged or copied outside secret memory.
[[nodiscard]] Expected<signing::SecretBytes> read_key_password(const std::optional<std::string>& password_file);

}  // namespace orvex::publish
