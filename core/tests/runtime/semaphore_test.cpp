/*
 * Checks that permits stay within their limit across threads, that waiters are served in arrival
 * order, and that closing turns away waiters and newcomers while permits still come back. The
 * first test uses the multi-threaded runtime; the others poll one io_context by hand, which makes
 * releasing a permit and resuming its next holder two separate steps. A permit returns through
 * release() or when its object is destroyed.
 */
#include "corvanta/runtime/semaphore.h"
#include "corvanta/runtime/until_cancelled.h"
#include "test_util.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <vector>

namespace corvanta::runtime {
namespace {

namespace asio = boost::asio;
using testing::RuntimeTest;

class SemaphoreAsync : public RuntimeTest {};

TEST_F(SemaphoreAsync, NeverMoreHoldersThanPermitsAcrossWorkerThreads) {
  Semaphore sem(3);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  constexpr int tasks = 40, rounds = 20;
  std::vector<std::future<void>> done;
  for (int t = 0; t < tasks; ++t) {
    done.push_back(asio::co_spawn(
        ctx(),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < rounds; ++i) {
            // Lives until the end of the loop body, after --inside, so the counter never includes
            // a task that has already given its permit back.
            auto permit = co_await sem.acquire();
            int now = ++inside;
            // Raises the maximum to now unless another thread has stored as much or more; a failed
            // exchange reloads seen for the next try.
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            // Goes back through the executor with the permit still held, giving other tasks a
            // chance to overlap with this one.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            --inside;
          }
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(sem.available(), 3u);
}

TEST(Semaphore, WaitersAreServedInOrderAndAGiverUpTakesNothing) {
  asio::io_context io;
  Semaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());
  std::vector<int> order;
  std::vector<Semaphore::Permit> held;
  CancellationToken give_up;
  bool gave_up = false;
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          // Waiter 1 stands between 0 and 2, so a permit handed to it after it gave up would keep
          // 2 from being served.
          if (i == 1) {
            auto got = co_await until_cancelled(sem.acquire(), give_up);
            gave_up = !got.has_value();
            co_return;
          }
          held.push_back(co_await sem.acquire());
          order.push_back(i);
        },
        asio::detached);
    io.poll();  // queue them one after the other
  }
  give_up.cancel();
  io.poll();
  EXPECT_TRUE(gave_up);
  EXPECT_TRUE(order.empty());
  a->release();
  EXPECT_FALSE(sem.try_acquire());  // handed to the first waiter, no barging
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0}));
  b->release();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 2}));  // the one that gave up is skipped
  // Returns the permits of 0 and 2. Waiter 3 gets one of them and the other stays free.
  held.clear();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
  held.clear();
  EXPECT_EQ(sem.available(), 2u);
}

TEST(Semaphore, ClosingWakesEveryWaiterEmptyHandedAndHeldPermitsStillReturn) {
  asio::io_context io;
  Semaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  int refused = 0;
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          try {
            auto p = co_await sem.acquire();
          } catch (const SemaphoreClosed&) {
            ++refused;
          }
        },
        asio::detached);
  io.poll();
  EXPECT_EQ(refused, 0);
  // Closing twice must do no more than closing once: each waiter is refused a single time.
  sem.close();
  sem.close();
  io.poll();
  EXPECT_EQ(refused, 3);
  EXPECT_TRUE(sem.is_closed());
  held->release();
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_FALSE(sem.try_acquire());  // a free permit is still refused
  // With every coroutine finished the io_context has run out of work and counts as stopped;
  // without restart() the next poll() would run nothing.
  io.restart();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          auto p = co_await sem.acquire();
        } catch (const SemaphoreClosed&) {
          ++refused;
        }
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(refused, 4);
}

TEST(Semaphore, APermitHandedOverBeforeTheCloseIsKept) {
  asio::io_context io;
  Semaphore sem(1);
  auto held = sem.try_acquire();
  bool got = false, refused = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          auto p = co_await sem.acquire();
          got = true;
        } catch (const SemaphoreClosed&) {
          refused = true;
        }
      },
      asio::detached);
  io.poll();
  held->release();  // handed to the waiter, which has not run yet
  // The release came first, so the permit already belongs to the waiter and its acquire() must
  // return it instead of throwing.
  sem.close();
  io.poll();
  EXPECT_TRUE(got);
  EXPECT_FALSE(refused);
  // p died with the try block, so the permit came back although the semaphore was closed by then.
  EXPECT_EQ(sem.available(), 1u);
}

}  // namespace
}  // namespace corvanta::runtime
