/*
 * Pins down the watch channel: a receiver gets the latest value rather than each one sent, keeps
 * its own mark of what it has seen, and learns that the sender is gone after the last value. The
 * coroutines here run on the test thread and move only inside poll() or run().
 */
#include "corvanta/runtime/watch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanta::runtime {
namespace {

namespace asio = boost::asio;

TEST(WatchChannel, ChangedWakesWithTheLatestValueAndSkipsIntermediateOnes) {
  asio::io_context io;
  auto [tx, rx] = make_watch<std::string>("idle");
  EXPECT_EQ(rx.borrow(), "idle");
  EXPECT_FALSE(rx.has_changed());
  std::vector<std::string> seen;
  bool ended = false;
  asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        while (co_await rx.changed()) seen.push_back(rx.borrow());
        ended = true;
      },
      asio::detached);
  io.poll();
  EXPECT_TRUE(seen.empty());  // nothing changed yet
  tx.send("starting");
  // Both sends come before the next poll, so the coroutine wakes once and reads "running";
  // "starting" is overwritten unseen.
  tx.send("running");
  io.poll();
  EXPECT_EQ(seen, std::vector<std::string>{"running"});
  EXPECT_TRUE(tx.send_modify([](std::string& v) {
    v += "!";
    return true;
  }));
  EXPECT_FALSE(tx.send_modify([](std::string&) { return false; }));
  io.poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"running", "running!"}));
  EXPECT_FALSE(ended);
  { auto gone = std::move(tx); }
  io.poll();
  EXPECT_TRUE(ended);
}

TEST(WatchChannel, EachReceiverTracksWhatItHasSeen) {
  auto [tx, a] = make_watch<int>(0);
  auto b = tx.subscribe();
  // The 2 matches the two receivers alive here, a and b.
  EXPECT_EQ(tx.send(1), 2u);
  EXPECT_TRUE(a.has_changed());
  EXPECT_EQ(a.borrow_and_update(), 1);
  EXPECT_FALSE(a.has_changed());
  EXPECT_TRUE(b.has_changed());
  auto c = b;  // a copy starts from what b has seen
  EXPECT_TRUE(c.has_changed());
  EXPECT_EQ(tx.borrow(), 1);
}

TEST(WatchChannel, AValueSentBeforeTheSenderWentIsStillReported) {
  asio::io_context io;
  auto [tx, rx] = make_watch<int>(0);
  tx.send(3);
  { auto gone = std::move(tx); }
  std::vector<bool> results;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        results.push_back(co_await rx.changed());
        // The first call reports the 3 sent before the sender was destroyed; this one finds
        // nothing unseen and returns false, the value that ends a receive loop.
        results.push_back(co_await rx.changed());
      },
      asio::detached);
  io.run();
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  EXPECT_EQ(rx.borrow(), 3);
}

}  // namespace
}  // namespace corvanta::runtime
