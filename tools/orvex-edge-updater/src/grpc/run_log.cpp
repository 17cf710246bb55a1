#include "grpc/run_log.hpp"

namespace orvex::grpc {

std::string cap_run_log(std::string log) {
  if (log.size() <= RUN_LOG_LIMIT) return log;
  // Back off over continuation bytes so no character is split; a UTF-8
  // character has at most three of them.
  std::size_t cut = RUN_LOG_LIMIT;
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(log[cut]) & 0xc0) == 0x80; ++i) --cut;
  log.resize(cut);
  log += "\n\u2026 (truncated)\n";
  return log;
}

}  // namespace orvex::grpc
