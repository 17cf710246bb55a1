/*
 * Checks the queue that carries progress messages from copyable senders to one polling receiver. A
 * send wakes the reader, which then polls until nothing is pending; the stream ends only when the
 * last sender is destroyed. Dropping the receiver first must not disturb the senders.
 */
#include "grpc/progress_queue.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace orvex::grpc {
namespace {

using orvex_edge_updater::RunUpdateProgress;

RunUpdateProgress item(int kind) {
  RunUpdateProgress progress;
  progress.set_kind(kind);
  return progress;
}

TEST(ProgressQueue, InOrderUntilEverySenderIsGone) {
  auto [sender, receiver] = make_progress_queue();
  int wake_ups = 0;
  receiver.set_wake_up([&] { ++wake_ups; });
  std::optional<ProgressSender> copy = sender;
  RunUpdateProgress out;

  EXPECT_EQ(receiver.poll(out), ProgressReceiver::Poll::pending);
  sender.send(item(1));
  copy->send(item(2));  // the reader was woken once for both
  EXPECT_EQ(wake_ups, 1);
  ASSERT_EQ(receiver.poll(out), ProgressReceiver::Poll::item);
  EXPECT_EQ(out.kind(), 1);
  ASSERT_EQ(receiver.poll(out), ProgressReceiver::Poll::item);
  EXPECT_EQ(out.kind(), 2);

  sender = ProgressSender(*copy);  // still one live sending end
  copy.reset();
  EXPECT_EQ(receiver.poll(out), ProgressReceiver::Poll::pending);
  {
    // The moved-from sender no longer counts as a sending end, so destroying this local one ends
    // the queue and causes the second wake-up.
    const ProgressSender last = std::move(sender);
  }
  EXPECT_EQ(wake_ups, 2);
  EXPECT_EQ(receiver.poll(out), ProgressReceiver::Poll::ended);
}

TEST(ProgressQueue, SendsAfterTheReceiverIsGoneAreDropped) {
  auto [sender, receiver] = make_progress_queue();
  sender.send(item(1));
  {
    ProgressReceiver gone = std::move(receiver);
  }
  sender.send(item(2));  // neither blocks nor fails

  auto [other_sender, replaced] = make_progress_queue();
  auto [third_sender, third] = make_progress_queue();
  // Move assignment must release the old queue and take over the new one: item 3 is dropped, and
  // item 4 arrives through the replaced receiver.
  replaced = std::move(third);  // the replaced end is dropped too
  other_sender.send(item(3));
  RunUpdateProgress out;
  third_sender.send(item(4));
  ASSERT_EQ(replaced.poll(out), ProgressReceiver::Poll::item);
  EXPECT_EQ(out.kind(), 4);
}

}  // namespace
}  // namespace orvex::grpc
