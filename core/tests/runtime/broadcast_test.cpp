#include "corvanta/runtime/broadcast.h"
#include "test_util.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace corvanta::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RuntimeTest;

TEST(BroadcastChannel, ALaggingReceiverLearnsHowManyItMissedThenGetsTheNewest) {
  auto [tx, rx] = make_broadcast<int>(4);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send(i));

  auto first = rx.try_recv();
  EXPECT_EQ(first.status, RecvStatus::lagged);
  EXPECT_EQ(first.missed, 6u);
  for (int want = 6; want < 10; ++want) {
    auto r = rx.try_recv();
    ASSERT_EQ(r.status, RecvStatus::value);
    EXPECT_EQ(*r.value, want);
  }
  EXPECT_EQ(rx.try_recv().status, RecvStatus::empty);
  // a later lag is counted from where it left off
  for (int i = 10; i < 15; ++i) tx.send(i);
  EXPECT_EQ(rx.try_recv().missed, 1u);
  EXPECT_EQ(*rx.try_recv().value, 11);
}

TEST(BroadcastChannel, EveryReceiverGetsItsOwnCopyFromItsSubscription) {
  auto [tx, first] = make_broadcast<std::string>(8);
  tx.send("before");
  auto late = tx.subscribe();
  auto r = tx.send("after");
  EXPECT_EQ(r.receivers, 2u);
  EXPECT_EQ(*first.try_recv().value, "before");
  EXPECT_EQ(*first.try_recv().value, "after");
  EXPECT_EQ(*late.try_recv().value, "after");  // nothing from before it subscribed
  EXPECT_EQ(late.try_recv().status, RecvStatus::empty);
}

TEST(BroadcastChannel, SendWithoutReceiversHandsTheValueBack) {
  auto [tx, rx] = make_broadcast<std::string>(2);
  { auto gone = std::move(rx); }
  auto r = tx.send("lost?");
  EXPECT_EQ(r.status, SendStatus::no_receivers);
  ASSERT_TRUE(r.value);
  EXPECT_EQ(*r.value, "lost?");
  EXPECT_THROW(make_broadcast<int>(0), std::invalid_argument);
}

TEST(BroadcastChannel, ClosedOnlyAfterTheLastSenderAndWhatIsLeft) {
  auto [tx, rx] = make_broadcast<int>(4);
  auto tx2 = tx;
  tx.send(1);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().status, RecvStatus::value);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::empty);  // tx2 still lives
  tx2.send(2);
  { auto gone = std::move(tx2); }
  EXPECT_EQ(*rx.try_recv().value, 2);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::closed);
}

TEST(BroadcastChannel, ItemsAreReleasedOnceEveryReceiverHasThem) {
  auto [tx, a] = make_broadcast<std::shared_ptr<int>>(4);
  auto b = tx.subscribe();
  auto item = std::make_shared<int>(1);
  tx.send(item);
  EXPECT_EQ(item.use_count(), 2);
  a.try_recv();
  EXPECT_EQ(item.use_count(), 2);  // b has not read it; a's copy is gone
  { auto gone = std::move(b); }    // a receiver that goes away releases its share
  EXPECT_EQ(item.use_count(), 1);
}

TEST(BroadcastChannel, ABatchIsSentInOrderAndLagsAsSingleSendsWould) {
  auto [tx, rx] = make_broadcast<int>(4);
  EXPECT_EQ(tx.send_all({1, 2, 3}), 1u);
  for (int want = 1; want <= 3; ++want) EXPECT_EQ(*rx.try_recv().value, want);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::empty);
  // a batch longer than the ring keeps its newest items
  tx.send_all({10, 11, 12, 13, 14, 15});
  auto lag = rx.try_recv();
  EXPECT_EQ(lag.status, RecvStatus::lagged);
  EXPECT_EQ(lag.missed, 2u);
  for (int want = 12; want <= 15; ++want) EXPECT_EQ(*rx.try_recv().value, want);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send_all({7}), 0u);
}

// A batch's position names where its items sit for every receiver, also
// after a lag, so that a reader can tell which send an item came from.
TEST(BroadcastChannel, ABatchsPositionIsWhereEachReceiverFindsItsItems) {
  auto [tx, rx] = make_broadcast<int>(4);
  std::uint64_t first = 99;
  EXPECT_EQ(tx.send_all({}, &first), 1u);
  EXPECT_EQ(first, 99u);  // nothing sent: untouched
  EXPECT_EQ(tx.send(1).status, SendStatus::sent);
  EXPECT_EQ(tx.send_all({2, 3}, &first), 1u);
  EXPECT_EQ(first, 1u);
  auto late = tx.subscribe();
  EXPECT_EQ(late.position(), 3u);
  for (int want = 1; want <= 3; ++want) {
    ASSERT_EQ(*rx.try_recv().value, want);
    EXPECT_EQ(rx.position() - 1, static_cast<std::uint64_t>(want - 1));
  }
  tx.send_all({10, 11, 12, 13, 14, 15}, &first);
  EXPECT_EQ(first, 3u);
  EXPECT_EQ(late.try_recv().missed, 2u);
  EXPECT_EQ(late.position(), 5u);
  EXPECT_EQ(*late.try_recv().value, 12);  // sent at first + 2
  EXPECT_EQ(late.position() - 1, first + 2);
  { auto gone = std::move(rx); }
  { auto gone = std::move(late); }
  first = 99;
  EXPECT_EQ(tx.send_all({7}, &first), 0u);
  EXPECT_EQ(first, 99u);
}

asio::awaitable<void> collect(BroadcastReceiver<int>& rx, std::vector<int>& got) {
  for (;;) {
    auto r = co_await rx.recv();
    if (r.status == RecvStatus::closed) co_return;
    if (r.value) got.push_back(*r.value);
  }
}

// A receiver waiting on the context a send comes from takes the item inside
// that send: no thread is woken and nothing queued for it. A send from any
// other thread posts the wake, and the receiver runs on its own context.
TEST(BroadcastChannel, AReceiverOnTheSendersContextTakesTheItemInsideTheSend) {
  asio::io_context io;
  auto [tx, rx] = make_broadcast<int>(8);
  std::vector<int> got;
  asio::co_spawn(io, collect(rx, got), asio::detached);
  // a context that ran out of work stops; each round starts it again
  auto poll = [&io] {
    io.restart();
    io.poll();
  };
  poll();  // parked on its first receive
  std::vector<std::size_t> after_each;
  asio::post(io, [&, &tx = tx] {
    for (int i = 1; i <= 2; ++i) {
      (void)tx.send(i);
      after_each.push_back(got.size());
    }
    EXPECT_EQ(tx.send_all({3, 4}), 1u);
    after_each.push_back(got.size());
  });
  poll();
  EXPECT_EQ(after_each, (std::vector<std::size_t>{1, 2, 4}));

  std::thread other([&tx = tx] { (void)tx.send(5); });
  other.join();
  EXPECT_EQ(got.size(), 4u) << "a send from another thread does not run the receiver there";
  poll();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  { auto gone = std::move(tx); }
  poll();
}

class BroadcastAsync : public RuntimeTest {};

// A receiver woken by a batch finds the whole batch: one wake carries it.
TEST_F(BroadcastAsync, AWaitingReceiverWokenByABatchFindsAllOfIt) {
  constexpr int batches = 300, per_batch = 4;
  auto [tx, rx] = make_broadcast<int>(batches * per_batch);
  auto done = asio::co_spawn(
      ctx(),
      [](BroadcastReceiver<int> rx) -> asio::awaitable<int> {
        int torn = 0;
        for (;;) {
          auto first = co_await rx.recv();
          if (first.status == RecvStatus::closed) break;
          // the rest of its batch is there without another wait
          for (int i = 1; i < per_batch; ++i) {
            auto next = rx.try_recv();
            if (next.status != RecvStatus::value || *next.value != *first.value + i) ++torn;
          }
        }
        co_return torn;
      }(std::move(rx)),
      asio::use_future);
  std::thread sender([tx = std::move(tx)] {
    for (int b = 0; b < batches; ++b) {
      std::vector<int> batch;
      for (int i = 0; i < per_batch; ++i) batch.push_back(b * per_batch + i);
      tx.send_all(std::move(batch));
    }
  });
  sender.join();
  EXPECT_EQ(done.get(), 0);
}

TEST_F(BroadcastAsync, ManySendersManyReceiversAcrossThreads) {
  constexpr int senders = 4, per_sender = 200, receivers = 5;
  auto [tx, rx0] = make_broadcast<int>(senders * per_sender);  // big enough: no lag here
  std::vector<std::future<std::vector<int>>> got;
  for (int r = 0; r < receivers; ++r) {
    got.push_back(asio::co_spawn(
        ctx(),
        [](BroadcastReceiver<int> rx) -> asio::awaitable<std::vector<int>> {
          std::vector<int> seen;
          for (;;) {
            auto item = co_await rx.recv();
            if (item.status == RecvStatus::closed) break;
            EXPECT_EQ(item.status, RecvStatus::value);
            seen.push_back(*item.value);
          }
          co_return seen;
        }(tx.subscribe()),
        asio::use_future));
  }
  { auto gone = std::move(rx0); }
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([s, tx = tx] {
      for (int i = 0; i < per_sender; ++i) tx.send(s * per_sender + i);
    });
  }
  { auto gone = std::move(tx); }
  for (auto& t : threads) t.join();
  for (auto& f : got) {
    auto seen = f.get();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(senders * per_sender));
    // each sender's items arrive in the order it sent them
    std::vector<int> last(senders, -1);
    for (int v : seen) {
      EXPECT_GT(v, last[v / per_sender]);
      last[v / per_sender] = v;
    }
  }
}

TEST_F(BroadcastAsync, AReceiveGivenUpOnLeavesTheReceiverUsable) {
  using namespace asio::experimental::awaitable_operators;
  auto [tx, rx] = make_broadcast<int>(4);
  auto r = run([&]() -> asio::awaitable<int> {
    for (int i = 0; i < 3; ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
      auto first = co_await (rx.recv() || t.async_wait(asio::use_awaitable));
      EXPECT_EQ(first.index(), 1u);
    }
    tx.send(5);
    auto item = co_await rx.recv();
    co_return *item.value;
  }());
  EXPECT_EQ(r, 5);
}

}  // namespace
}  // namespace corvanta::runtime
