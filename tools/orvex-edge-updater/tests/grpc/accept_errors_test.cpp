// Which failed accepts the listener retries after a pause and which end
// serving.
#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include <asio/error.hpp>

#include "http2/listener.hpp"

namespace orvex::http2 {
namespace {

std::error_code system_error(int value) { return {value, std::system_category()}; }

TEST(AcceptErrors, NetworkErrorsOfOneConnectionAndPassingShortagesAreRetried) {
  for (const int value : {ENETDOWN, EPROTO, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH,
                          EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EINTR, EAGAIN, EWOULDBLOCK}) {
    EXPECT_TRUE(accept_error_is_transient(system_error(value))) << std::strerror(value);
  }
  // As asio reports them.
  EXPECT_TRUE(accept_error_is_transient(asio::error::connection_aborted));
  EXPECT_TRUE(accept_error_is_transient(asio::error::no_descriptors));
}

TEST(AcceptErrors, ABrokenListeningSocketEndsServing) {
  for (const int value : {EBADF, EINVAL, ENOTSOCK, EFAULT, EPERM}) {
    EXPECT_FALSE(accept_error_is_transient(system_error(value))) << std::strerror(value);
  }
  EXPECT_FALSE(accept_error_is_transient(asio::error::operation_aborted));  // the acceptor was closed
  // The same number in another category is another error.
  EXPECT_FALSE(accept_error_is_transient({EINTR, std::future_category()}));
}

}  // namespace
}  // namespace orvex::http2
