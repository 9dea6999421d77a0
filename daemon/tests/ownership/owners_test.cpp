// The owners of sessions: open ids, ids that ended a moment ago, and what
// each sign-in may take.

#include <gtest/gtest.h>

#include <string>

#include "ownership/owners.h"

namespace corvanta::daemon::ownership {
namespace {

TEST(Owners, AnIdIsItsSignInsWhileOpenAndForAWhileAfter) {
  Owners owners;
  const Reach a{"a", false}, b{"b", false}, every{"", true};
  EXPECT_EQ(owners.owner_of("t"), std::nullopt);
  EXPECT_TRUE(owners.free_for("t", b));

  owners.opened("t", "a");
  EXPECT_EQ(owners.owner_of("t"), "a");
  EXPECT_TRUE(owners.free_for("t", a));
  EXPECT_FALSE(owners.free_for("t", b));
  EXPECT_TRUE(owners.free_for("t", every));

  // ended, it stays a's: its last events go by the id
  owners.ended("t");
  EXPECT_EQ(owners.owner_of("t"), "a");
  EXPECT_FALSE(owners.free_for("t", b));
  // an id that is not open ends nothing
  owners.ended("t");
  EXPECT_EQ(owners.owner_of("t"), "a");

  // a's again, then b's once a's were forgotten: the newest counts
  owners.opened("t", "a");
  owners.ended("t");
  for (std::size_t i = 0; i < Owners::kEnded; ++i) {
    owners.opened("x" + std::to_string(i), "c");
    owners.ended("x" + std::to_string(i));
  }
  EXPECT_EQ(owners.owner_of("t"), std::nullopt);
  EXPECT_TRUE(owners.free_for("t", b));
  owners.opened("t", "b");
  EXPECT_EQ(owners.owner_of("t"), "b");
  // the oldest ended id makes room for the newest
  EXPECT_EQ(owners.owner_of("x0"), "c");
  owners.ended("t");
  EXPECT_EQ(owners.owner_of("t"), "b");
  EXPECT_EQ(owners.owner_of("x0"), std::nullopt);
  EXPECT_EQ(owners.owner_of("x" + std::to_string(Owners::kEnded - 1)), "c");
}

TEST(Reach, TheFullTokenReachesEverySession) {
  EXPECT_TRUE((Reach{"a", false}).reaches("a"));
  EXPECT_FALSE((Reach{"a", false}).reaches("b"));
  EXPECT_FALSE((Reach{"a", false}).reaches(""));
  EXPECT_TRUE((Reach{"a", true}).reaches("b"));
}

}  // namespace
}  // namespace corvanta::daemon::ownership
