// The held-back time of one sign-in's connections: each moment counted
// once however many hold it, spans kept after their connection went, a
// window of a minute, and the let-go that lasts while one stays.

#include <gtest/gtest.h>

#include <chrono>

#include "ws_server/held_back.h"

namespace corvanta::daemon::ws_server {
namespace {

using namespace std::chrono_literals;
using Clock = HeldBack::Clock;

TEST(HeldBack, EachMomentCountsOnceHoweverManyConnectionsHoldIt) {
  HeldBack held;
  const Clock::time_point t0 = Clock::now();
  int a = 0, b = 0, c = 0;  // three connections
  held.join();
  held.join();
  // a from 0 to 2 s, b from 1 s to 3 s: 3 s in all, not 4
  held.look("t", &a, true, t0);
  held.look("t", &b, true, t0 + 1s);
  EXPECT_EQ(held.within("t", t0 + 1500ms), 1500ms);
  held.look("t", &a, false, t0 + 2s);
  EXPECT_EQ(held.within("t", t0 + 2500ms), 2500ms);
  held.look("t", &b, false, t0 + 3s);
  EXPECT_EQ(held.within("t", t0 + 4s), 3s);
  // a look that goes on holding counts on from where it began
  held.look("t", &a, true, t0 + 5s);
  held.look("t", &a, true, t0 + 6s);
  EXPECT_EQ(held.within("t", t0 + 6500ms), 4500ms);
  held.look("t", &a, false, t0 + 7s);
  // another terminal's time is its own
  EXPECT_EQ(held.within("u", t0 + 7s), 0s);

  // a connection that goes ends its span, and what it held stays the
  // sign-in's: one that comes after has no new time to hold
  held.look("t", &b, true, t0 + 8s);
  held.leave(&b, t0 + 9s);
  held.leave(&a, t0 + 9s);
  EXPECT_FALSE(held.idle(t0 + 9s));
  held.join();
  held.look("t", &c, true, t0 + 10s);
  EXPECT_EQ(held.within("t", t0 + 11s), 7s);

  // only the last minute counts
  held.look("t", &c, false, t0 + 11s);
  // from 2 s on: 1 s of b's, 2 s of a's, 1 s of b's, 1 s of c's
  EXPECT_EQ(held.within("t", t0 + 62s), 5s);
  EXPECT_EQ(held.within("t", t0 + 80s), 0s);
  held.leave(&c, t0 + 80s);
  EXPECT_TRUE(held.idle(t0 + 80s));
}

TEST(HeldBack, ALetGoIsEveryConnectionsAndEndsWithTheLast) {
  HeldBack held;
  int a = 0, b = 0;
  held.join();
  held.join();
  held.let_go("t");
  EXPECT_TRUE(held.let_go_of("t"));
  EXPECT_FALSE(held.let_go_of("u"));
  held.leave(&a, Clock::now());
  EXPECT_TRUE(held.let_go_of("t"));
  held.leave(&b, Clock::now());
  EXPECT_FALSE(held.let_go_of("t"));
}

TEST(HeldBack, TheSpansOfAMinuteHaveABound) {
  HeldBack held;
  const Clock::time_point t0 = Clock::now();
  int a = 0;
  held.join();
  // apart by a gap each: past the bound the two oldest become one, which
  // counts their gap too
  for (std::size_t i = 0; i < HeldBack::kSpans + 1; ++i) {
    held.look("t", &a, true, t0 + i * 100ms);
    held.look("t", &a, false, t0 + i * 100ms + 10ms);
  }
  const auto spans = HeldBack::kSpans + 1;
  EXPECT_EQ(held.within("t", t0 + spans * 100ms), spans * 10ms + 90ms);
}

TEST(HeldBackBook, TheConnectionsOfOneSignInShareOneAndOthersHaveTheirOwn) {
  HeldBackBook book;
  auto first = book.join("a");
  auto second = book.join("a");
  auto other = book.join("b");
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other);
  int c = 0;
  const auto now = Clock::now();
  first->look("t", &c, true, now - 2s);
  first->look("t", &c, false, now);
  first->leave(&c, now);
  second->leave(&c, now);
  // gone, its spans of the last minute are still its own when it comes back
  EXPECT_EQ(book.join("a")->within("t", now), 2s);
}

}  // namespace
}  // namespace corvanta::daemon::ws_server
