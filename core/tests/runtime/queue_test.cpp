/*
 * Drives bounded and unbounded queues from coroutines on a hand-polled io_context, from a plain
 * thread blocked in send_blocking, and from many producers on the multi-threaded runtime. In the
 * hand-polled tests a parked coroutine moves on only inside poll() or run(), so a receive or a
 * dropped end shows its effect on the other side after the next such call. An end is dropped by
 * moving it into a local that dies at the closing brace. A send result carries a status and the
 * value, which lets the tests check that a refused item comes back.
 */
#include "corvanta/runtime/queue.h"
#include "test_util.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace corvanta::runtime {
namespace {

namespace asio = boost::asio;
using testing::RuntimeTest;

// One io_context polled by the test thread: "poll() returned" means every
// coroutine is suspended, so we can say exactly which send is waiting.
TEST(BoundedQueue, SendWaitsWhileFullAndResumesWhenThereIsRoom) {
  asio::io_context io;
  auto [tx, rx] = make_bounded_queue<int>(2);
  int sent = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
          auto r = co_await tx.send(i);
          EXPECT_TRUE(r);
          ++sent;
        }
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(sent, 2);  // the third send waits for room
  // try_send does not wait: on a full queue it hands the item straight back, and 99 must not turn
  // up among the values received later.
  auto full = tx.try_send(99);
  EXPECT_EQ(full.status, SendStatus::full);
  EXPECT_EQ(full.value, 99);

  // Taking 0 frees one slot, which lets the waiting 2 in. The producer then parks again on 3, so
  // sent goes up by exactly one.
  EXPECT_EQ(*rx.try_recv().value, 0);
  io.poll();
  EXPECT_EQ(sent, 3);
  std::vector<int> rest;
  // Polling comes first in each pass so that the sender can refill the slot freed by the previous
  // receive. At the start 1 and 2 are queued, 3 waits in its send and 4 has not been offered.
  while (rest.size() < 4) {
    io.poll();
    if (auto r = rx.try_recv()) rest.push_back(*r.value);
  }
  EXPECT_EQ(rest, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(sent, 5);
}

TEST(BoundedQueue, AWaitingSenderLearnsTheReceiverWentAway) {
  asio::io_context io;
  auto [tx, rx] = make_bounded_queue<std::string>(1);
  tx.try_send("fills it");
  std::optional<SendResult<std::string>> outcome;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { outcome = co_await tx.send("waits"); }, asio::detached);
  io.poll();
  // Shows that the send is already parked; otherwise the closed status below could come from a
  // send that began after the receiver had gone.
  EXPECT_FALSE(outcome);
  { auto gone = std::move(rx); }
  io.poll();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, SendStatus::closed);
  EXPECT_EQ(outcome->value, "waits");  // handed back, not lost
}

// How a queue ends, for both kinds: the items already queued are still
// received, then receive reports the end.
TEST(Queue, EndsOnlyAfterWhatIsQueued) {
  enum class End { last_sender_dropped, receiver_closed };
  for (bool bounded : {true, false}) {
    for (End end : {End::last_sender_dropped, End::receiver_closed}) {
      SCOPED_TRACE(::testing::Message() << "bounded=" << bounded << " end=" << static_cast<int>(end));
      asio::io_context io;
      auto [btx, brx] = make_bounded_queue<int>(8);
      auto [utx, urx] = make_unbounded_queue<int>();
      // Both kinds hand out the same receiver type, so one reference and one set of checks serve
      // all four rounds.
      auto& rx = bounded ? brx : urx;
      auto send = [&](int v) { return bounded ? btx.try_send(v) : utx.send(v); };
      ASSERT_TRUE(send(1));
      ASSERT_TRUE(send(2));
      if (end == End::receiver_closed) {
        // Closing refuses new items but keeps the receiver usable: 3 comes back while 1 and 2 can
        // still be received.
        rx.close();
        auto refused = send(3);
        EXPECT_EQ(refused.status, SendStatus::closed);
        EXPECT_EQ(refused.value, 3);
      } else {
        // Each of these is the only sender of its queue, so both queues have lost their last
        // sender when the block ends.
        auto dropped_b = std::move(btx);
        auto dropped_u = std::move(utx);
      }
      std::vector<std::optional<int>> got;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            // Three receives for two items, so the last one has to report the end as nullopt.
            for (int i = 0; i < 3; ++i) got.push_back(co_await rx.recv());
          },
          asio::detached);
      io.run();
      EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt}));
    }
  }
}

TEST(Queue, ReceiverWaitsForTheNextItemAndForTheLastSender) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_queue<int>();
  std::vector<std::optional<int>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) got.push_back(co_await rx.recv());
      },
      asio::detached);
  io.poll();
  EXPECT_TRUE(got.empty());
  // The copy counts as a sender of its own. The second recv() must stay parked when tx goes and
  // return nullopt only after tx2 has gone too.
  auto tx2 = tx;
  tx.send(7);
  io.poll();
  { auto gone = std::move(tx); }
  io.poll();
  EXPECT_EQ(got.size(), 1u);  // tx2 keeps the queue open
  { auto gone = std::move(tx2); }
  io.run();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{7, std::nullopt}));
  EXPECT_THROW(make_bounded_queue<int>(0), std::invalid_argument);
}

// A producer thread outside the runtime waits for room, for the receiver to
// go, or for its stop request; whichever comes, its value is never lost.
TEST(BoundedQueue, BlockingSendHoldsAThreadBackUntilRoomCloseOrStop) {
  enum class Then { take_one, drop_receiver, stop };
  for (Then then : {Then::take_one, Then::drop_receiver, Then::stop}) {
    SCOPED_TRACE(static_cast<int>(then));
    auto [tx, rx] = make_bounded_queue<std::string>(1);
    ASSERT_TRUE(tx.send_blocking("first"));
    std::stop_source stop;
    // The lambda uses this round's tx by reference, which stays valid because outcome.get() waits
    // for the thread before the round ends.
    auto outcome = std::async(std::launch::async,
                              [&tx = tx, token = stop.get_token()] { return tx.send_blocking("second", token); });
    EXPECT_EQ(rx.size(), 1u);  // the second waits, whether or not it has started yet
    // Held in an optional so that one case can destroy the receiver early while the other two go
    // on using it.
    std::optional<QueueReceiver<std::string>> receiver(std::move(rx));
    switch (then) {
      case Then::take_one: EXPECT_EQ(receiver->try_recv().value, "first"); break;
      case Then::drop_receiver: receiver.reset(); break;
      case Then::stop: stop.request_stop(); break;
    }
    const SendResult<std::string> r = outcome.get();
    switch (then) {
      case Then::take_one:
        EXPECT_EQ(r.status, SendStatus::sent);
        // outcome.get() has already returned, so "second" must be in the queue and a receive that
        // does not wait is enough.
        EXPECT_EQ(receiver->try_recv().value, "second");
        break;
      case Then::drop_receiver:
        EXPECT_EQ(r.status, SendStatus::closed);
        EXPECT_EQ(r.value, "second");
        break;
      case Then::stop:
        // A stopped wait reports full, not closed, since the receiver is still there. The size of
        // 1 shows that "second" was not queued.
        EXPECT_EQ(r.status, SendStatus::full);
        EXPECT_EQ(r.value, "second");
        EXPECT_EQ(receiver->size(), 1u);
        break;
    }
  }
}

class QueueAsync : public RuntimeTest {};

TEST_F(QueueAsync, ManyProducersOneConsumerUnderBackPressure) {
  constexpr int producers = 6, per_producer = 500;
  auto [tx, rx] = make_bounded_queue<int>(4);
  for (int p = 0; p < producers; ++p) {
    asio::co_spawn(
        ctx(),
        // p is a parameter, not a capture: the lambda is gone before the coroutine runs
        [](BoundedSender<int> tx, int p) -> asio::awaitable<void> {
          // Gives each producer its own block of values: producer 2 sends 1000 to 1499, so v /
          // per_producer finds the sender again.
          for (int i = 0; i < per_producer; ++i) co_await tx.send(p * per_producer + i);
        }(tx, p),
        asio::detached);
  }
  { auto gone = std::move(tx); }
  auto seen = run([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    // Ends when the last producer's copy of tx is gone, which is why the test drops its own first.
    // The optional is tested and not the int, so item 0 does not end the loop.
    while (auto v = co_await rx.recv()) {
      EXPECT_LE(rx.size(), 4u);
      out.push_back(*v);
    }
    co_return out;
  }());
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(producers * per_producer));
  // Starting at -1 lets producer 0's first value, 0, count as an increase.
  std::vector<int> last(producers, -1);
  for (int v : seen) {
    // Order is checked per producer only: 1000, 3, 1001 passes, 1001 before 1000 fails. Strictly
    // rising values rule out duplicates, so with the exact total none can be missing either.
    EXPECT_GT(v, last[v / per_producer]);
    last[v / per_producer] = v;
  }
}

}  // namespace
}  // namespace corvanta::runtime
