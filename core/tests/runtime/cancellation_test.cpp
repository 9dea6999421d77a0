#include "corvanta/runtime/cancellation.h"
#include "test_util.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>

namespace corvanta::runtime {
namespace {

namespace asio = boost::asio;
using testing::RuntimeTest;

class CancellationAsync : public RuntimeTest {};

TEST_F(CancellationAsync, CancellingTheParentWakesAChildsPendingWait) {
  CancellationToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  std::atomic<int> woken{0};
  auto waiter = [&](CancellationToken t) -> asio::awaitable<void> {
    co_await t.cancelled();
    ++woken;
  };
  auto a = asio::co_spawn(ctx(), waiter(child), asio::use_future);
  auto b = asio::co_spawn(ctx(), waiter(grandchild), asio::use_future);
  parent.cancel();
  a.get();
  b.get();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_TRUE(grandchild.is_cancelled());
}

TEST(Cancellation, ChildrenFollowTheParentButNotTheOtherWay) {
  CancellationToken parent;
  auto child = parent.child();
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  auto sibling = parent.child();
  EXPECT_FALSE(sibling.is_cancelled());
  parent.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled());  // born cancelled
  auto copy = parent;                          // copies share one state
  EXPECT_TRUE(copy.is_cancelled());
}

TEST(Cancellation, CallbacksRunOnceAndOnlyWhileRegistered) {
  CancellationToken token;
  int ran = 0, dropped_ran = 0;
  auto keep = token.on_cancel([&] { ++ran; });
  {
    auto dropped = token.on_cancel([&] { ++dropped_ran; });
  }
  token.cancel();
  token.cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped_ran, 0);
  int late = 0;
  auto after = token.on_cancel([&] { ++late; });  // already cancelled: runs now
  EXPECT_EQ(late, 1);
}

TEST(Cancellation, BlockingCodeSeesItThroughStopToken) {
  CancellationToken parent;
  auto child = parent.child();
  std::atomic<bool> started{false};
  std::thread worker([st = child.stop_token(), &started] {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    started = true;
    cv.wait(lock, st, [] { return false; });  // returns only on stop
  });
  while (!started) std::this_thread::yield();
  parent.cancel();
  worker.join();
  EXPECT_TRUE(child.stop_token().stop_requested());
}

TEST(Cancellation, AnAlreadyCancelledTokenCompletesAtOnce) {
  asio::io_context io;
  CancellationToken token;
  token.cancel();
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await token.cancelled();
        done = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace corvanta::runtime
