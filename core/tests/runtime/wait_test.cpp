#include "corvanta/runtime/detail/wait.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace corvanta::runtime::detail {
namespace {

namespace asio = boost::asio;

// One io_context polled by the test thread: "poll() returned" means the
// waiter is parked, so each case says exactly when it runs again.
struct Waiter {
  WaitSlotPtr slot = std::make_shared<WaitSlot>();
  // how the wait ended, once it did: true for a wake-up, false for an abort
  std::optional<bool> woken;
  std::shared_ptr<bool> frame_alive = std::make_shared<bool>(true);

  void start(asio::io_context& io) {
    asio::co_spawn(
        io,
        [](WaitSlotPtr slot, std::optional<bool>& woken, std::shared_ptr<bool> alive) -> asio::awaitable<void> {
          // the frame's own copy: dropped when the frame goes, run or not
          struct Mark {
            std::shared_ptr<bool> alive;
            ~Mark() { *alive = false; }
          } mark{std::move(alive)};
          try {
            co_await wait(slot);
            woken = true;
          } catch (const boost::system::system_error&) {
            woken = false;
          }
        }(slot, woken, frame_alive),
        asio::detached);
    io.poll();
  }
};

TEST(WaitSlot, WakeHereResumesTheWaiterInsideTheCallerAndWakePostsIt) {
  struct Case {
    const char* name;
    bool here;
    bool resumed_before_return;
  };
  for (const Case& c : {Case{"wake", false, false}, Case{"wake_here", true, true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Waiter w;
    w.start(io);
    ASSERT_FALSE(w.woken.has_value());
    std::optional<bool> seen_on_return;
    // from a handler on the waiter's executor, as a strand's caller would
    asio::post(io, [&] {
      EXPECT_TRUE(c.here ? w.slot->wake_here() : w.slot->wake());
      seen_on_return = w.woken.has_value();
    });
    io.poll();
    EXPECT_EQ(seen_on_return, c.resumed_before_return);
    EXPECT_EQ(w.woken, true);
    EXPECT_FALSE(*w.frame_alive);
  }
}

// Woken before it parked, the waiter still finishes, through its executor.
TEST(WaitSlot, WakeHereBeforeTheWaiterParks) {
  asio::io_context io;
  Waiter w;
  EXPECT_TRUE(w.slot->wake_here());
  w.start(io);
  io.poll();
  EXPECT_EQ(w.woken, true);
}

// A waiter still parked when its context goes away is destroyed with it,
// whichever wake-up it was waiting for: a frame kept alive would keep what
// it holds (a child process, say) alive past the context.
TEST(WaitSlot, AParkedWaiterGoesWithItsContextAndALateWakeHereFindsItGone) {
  Waiter w;
  {
    asio::io_context io;
    w.start(io);
    ASSERT_TRUE(*w.frame_alive);
  }
  EXPECT_FALSE(*w.frame_alive);
  EXPECT_FALSE(w.woken.has_value());  // never run again
  EXPECT_FALSE(w.slot->wake_here());
}

}  // namespace
}  // namespace corvanta::runtime::detail
