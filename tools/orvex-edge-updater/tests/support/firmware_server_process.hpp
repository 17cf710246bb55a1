#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace orvex::testing {

// Runs tests/support/firmware_server.py on a free loopback port for one
// scope: it serves the files of `objects` over HTTPS, logs every request
// to `log` and every response's status and body bytes to `log` + ".stats". Its certificate is the test CA's server certificate unless
// another one is given.
class FirmwareServerProcess {
 public:
  FirmwareServerProcess(const std::filesystem::path& objects, const std::filesystem::path& log,
                        const std::filesystem::path& cert = ORVEX_TEST_CA_DIR "/server.pem",
                        const std::filesystem::path& key = ORVEX_TEST_CA_DIR "/server.key");
  FirmwareServerProcess(const FirmwareServerProcess&) = delete;
  FirmwareServerProcess& operator=(const FirmwareServerProcess&) = delete;
  ~FirmwareServerProcess();

  [[nodiscard]] int port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path`.
  [[nodiscard]] std::string url(std::string_view path) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace orvex::testing
