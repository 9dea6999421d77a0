/*
 * Checks the state that is shared between commands. Copies of SttState and EnterpriseState refer
 * to the same records, so a change made through one copy is seen through the others, under the
 * same lock. The tests also cover what happens when a holder of the lock fails, and how regions
 * map to texts and back.
 */
#include "app/managed_state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace corvanta::desktop::app {
namespace {

TEST(SttState, StartsEmptyAndCopiesShareOneRecord) {
  ManagedState state;
  SttState lent = state.stt;  // what a command receives
  {
    auto g = state.stt.lock();
    EXPECT_FALSE(g->model_size);
    EXPECT_EQ(g->context, nullptr);
  }
  // The guard is a temporary that is released at the end of the statement, so the next line can
  // take the lock again.
  lent.lock()->model_size = "base";
  EXPECT_EQ(state.stt.lock()->model_size, "base");
}

TEST(SttState, AFailureHoldingTheLockPoisonsItForEveryHolder) {
  SttState stt;
  SttState other = stt;
  // a failure elsewhere, not holding the lock, leaves it usable
  try {
    stt.lock()->model_size = "tiny";
    throw std::runtime_error("failed after the lock was released");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(stt.lock()->model_size, "tiny");

  std::thread([&] {
    try {
      // This guard is a named local, so it is still held when the exception unwinds past it, and
      // that poisons the lock. Above, the guard was a temporary already gone before the throw. The
      // join makes sure the failure has happened before the lock is tried again.
      auto g = stt.lock();
      g->model_size = "small";
      throw std::runtime_error("model swap failed halfway");
    } catch (const std::runtime_error&) {
    }
  }).join();
  for (SttState* s : {&stt, &other}) {
    try {
      s->lock();
      ADD_FAILURE() << "lock taken after a holder failed";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "STT lock poisoned: poisoned lock: another task failed inside");
    }
  }
}

TEST(EnterpriseState, EveryCollectionStartsEmptyAndIsShared) {
  ManagedState state;
  EnterpriseState& e = state.enterprise;
  EXPECT_TRUE(e.key_ring->keys.empty());
  EXPECT_TRUE(e.key_ring->active.empty());
  EXPECT_TRUE(e.ip_allowlists->value.empty());
  EXPECT_TRUE(e.residency->value.empty());
  EXPECT_TRUE(e.sso_configs->value.empty());
  EXPECT_TRUE(e.rotation_history->value.empty());

  EnterpriseState lent = e;
  {
    // The copy shares this mutex with e, so the block has to end before the lock below is taken on
    // the same thread.
    std::lock_guard lock(lent.residency->mutex);
    lent.residency->value[" "] = Region::eu;  // one blank is an org id of its own
  }
  std::lock_guard lock(e.residency->mutex);
  EXPECT_EQ(e.residency->value.at(" "), Region::eu);
  EXPECT_EQ(e.residency->value.count(""), 0u);
}

TEST(EnterpriseState, RegionTexts) {
  struct Case {
    const char* text;
    std::optional<Region> region;
  };
  // Texts match exactly: "EU" and "us " have no region. Those that do have one must also convert
  // back to the same text.
  for (const Case& c : {Case{"us", Region::us}, Case{"eu", Region::eu}, Case{"ap", Region::ap}, Case{"any", Region::any},
                        Case{"EU", std::nullopt}, Case{"", std::nullopt}, Case{"us ", std::nullopt}}) {
    EXPECT_EQ(region_from_text(c.text), c.region) << c.text;
    if (c.region) {
      EXPECT_EQ(region_text(*c.region), c.text);
    }
  }
}

}  // namespace
}  // namespace corvanta::desktop::app
