#include "corvanta/runtime/async_mutex.h"
#include "test_util.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <vector>

namespace corvanta::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RuntimeTest;

class AsyncMutexAsync : public RuntimeTest {};

TEST_F(AsyncMutexAsync, OneHolderAtATimeAcrossWorkerThreads) {
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  long counter = 0;  // plain on purpose: only the mutex protects it
  constexpr int tasks = 64, rounds = 50;
  std::vector<std::future<void>> done;
  for (int t = 0; t < tasks; ++t) {
    done.push_back(asio::co_spawn(
        ctx(),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < rounds; ++i) {
            auto guard = co_await mutex.lock();
            if (++inside != 1) overlap = true;
            long before = counter;
            // give other workers every chance to break in while we hold it
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            counter = before + 1;
            --inside;
          }
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, tasks * rounds);
}

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAsked) {
  asio::io_context io;
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(mutex.try_lock());
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto g = co_await mutex.lock();
          order.push_back(i);
        },
        asio::detached);
    io.poll();  // queue them one after the other
  }
  EXPECT_TRUE(order.empty());
  first->release();
  EXPECT_FALSE(mutex.try_lock());  // handed to the first waiter, no barging
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, AWaiterThatGivesUpNeitherTakesNorBlocksTheLock) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  bool timed_out = false, later_got_it = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, 1ms);
        auto r = co_await (mutex.lock() || t.async_wait(asio::use_awaitable));
        timed_out = r.index() == 1;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto g = co_await mutex.lock();
        later_got_it = true;
      },
      asio::detached);
  while (!timed_out) io.run_one();
  EXPECT_FALSE(later_got_it);
  held.reset();
  io.run();
  EXPECT_TRUE(later_got_it);
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace corvanta::runtime
