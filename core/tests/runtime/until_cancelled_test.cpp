/*
 * Races an awaitable against a cancellation token: until_cancelled gives the operation's result if
 * that comes first, an empty optional if the token does, and lets the operation's exception
 * through. For a void operation the outcome is true when it finished and false when it was cut
 * short. The first three tests run on one io_context in the test thread; the last cancels from
 * another thread while its races run on the shared runtime.
 */
#include "corvanta/runtime/until_cancelled.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/runtime/queue.h"
#include "test_util.h"

namespace corvanta::runtime {
namespace {

namespace asio = boost::asio;
using testing::RuntimeTest;

// One io_context polled by the test: after poll() every coroutine is parked,
// so each step below is exact.
TEST(UntilCancelled, TheOperationOrTheTokenWhicheverComesFirst) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded_queue<std::string>();
  CancellationToken token;
  // outer nullopt: cancelled; inner nullopt: the queue ended
  std::vector<std::optional<std::optional<std::string>>> got;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
          auto recv = rx.recv();
          got.push_back(co_await until_cancelled(std::move(recv), token));
        }
        finished = true;
      },
      asio::detached);
  io.poll();
  EXPECT_TRUE(got.empty());
  tx.send("item");
  io.poll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::optional<std::string>("item"));
  // The loop is parked in its second receive by now, so this cancels a wait that is under way.
  token.cancel();
  io.poll();
  EXPECT_TRUE(finished);
  // Tests the outer optional. An ended queue would give a filled outer optional with an empty one
  // inside, which is not equal to nullopt.
  EXPECT_EQ(got[1], std::nullopt);
  // the cancelled receive left the queue usable and lost nothing
  tx.send("after");
  EXPECT_EQ(rx.try_recv().value, "after");
}

TEST(UntilCancelled, AnOperationThatFailsEndsTheRaceAtOnce) {
  asio::io_context io;
  CancellationToken token;  // never cancelled: the failure alone must end the race
  std::string error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // A coroutine body starts only when awaited, so the throw happens inside until_cancelled
        // and not at this call.
        auto fails = []() -> asio::awaitable<int> {
          throw std::runtime_error("broken pipe");
          co_return 0;
        }();
        try {
          co_await until_cancelled(std::move(fails), token);
        } catch (const std::runtime_error& e) {
          error = e.what();
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(error, "broken pipe");
}

TEST(UntilCancelled, AlreadyCancelledTokenAndVoidOperations) {
  asio::io_context io;
  CancellationToken done;
  done.cancel();
  auto [tx, rx] = make_unbounded_queue<int>();
  std::optional<bool> quick, cut;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto nothing = []() -> asio::awaitable<void> { co_return; }();
        // Nothing else holds this fresh token, so only the operation can end the race.
        quick = co_await until_cancelled(std::move(nothing), CancellationToken{});
        // No item is sent and tx stays alive, so only the cancelled token can end this receive. rx
        // is a parameter because the lambda object is gone before the coroutine runs.
        auto parked = [](QueueReceiver<int>& rx) -> asio::awaitable<void> { co_await rx.recv(); }(rx);
        cut = co_await until_cancelled(std::move(parked), done);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(quick, true);
  EXPECT_EQ(cut, false);
}

class UntilCancelledAsync : public RuntimeTest {};

// Tokens cancelled from another thread while many receivers race them.
TEST_F(UntilCancelledAsync, CancellationFromAnotherThreadWakesEveryRace) {
  constexpr int racers = 50;
  CancellationToken shared;
  std::vector<std::pair<UnboundedSender<int>, QueueReceiver<int>>> queues;
  // Filled completely before the first racer starts, because the coroutines keep references to
  // receivers inside the vector and growth would move them. The senders stay here too, so no queue
  // ends by itself.
  for (int i = 0; i < racers; ++i) queues.push_back(make_unbounded_queue<int>());
  std::vector<std::future<std::optional<std::optional<int>>>> results;
  for (auto& q : queues) {
    // Each racer waits on its own child token, so the single cancel() on the parent has to reach
    // all 50.
    results.push_back(asio::co_spawn(
        ctx(),
        [](QueueReceiver<int>& rx, CancellationToken t) -> asio::awaitable<std::optional<std::optional<int>>> {
          auto recv = rx.recv();
          co_return co_await until_cancelled(std::move(recv), t);
        }(q.second, shared.child()),
        asio::use_future));
  }
  // Some racers may start only after this cancel; they must find their token cancelled already and
  // give the same result.
  std::thread([&] { shared.cancel(); }).join();
  for (auto& r : results) EXPECT_EQ(r.get(), std::nullopt);
}

}  // namespace
}  // namespace corvanta::runtime
