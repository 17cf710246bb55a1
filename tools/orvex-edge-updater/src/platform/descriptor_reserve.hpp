#pragma once

#include <fcntl.h>

#include <array>

#include "files/unique_fd.hpp"

namespace orvex::platform {

// A few descriptors set aside while they are plentiful, given back when a
// step that must not fail for lack of one (starting a stopped service
// again) needs them.
class DescriptorReserve {
 public:
  DescriptorReserve() {
    for (files::UniqueFd& fd : reserved_) fd = files::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  void release() {
    for (files::UniqueFd& fd : reserved_) fd.reset();
  }

 private:
  // Enough for a child process with both outputs captured, twice over.
  std::array<files::UniqueFd, 16> reserved_;
};

}  // namespace orvex::platform
