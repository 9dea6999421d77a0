// The chat turn's repository map: the block, and RepoMapReady with its counts.

#include "repo_indexer/repo_map_turn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "corvanta/context/repo_map.h"
#include "corvanta/json/value.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/testkit/temp.h"
#include "events/event_bus.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::repo_indexer {
namespace {

TEST(RepoMapTurn, BlockAndRepoMapReady) {
  testkit::TempDir dir;
  std::ofstream(dir.path() / "scorer.py") << "class Scorer:\n    def rank(self):\n";
  DaemonState state;
  state.repo_map_registry = std::make_shared<context::repo_map::RepoMapRegistry>();
  // Subscribed before either call, so the empty check after the first call proves that it
  // published nothing, and the next event received belongs to the second.
  auto events = state.event_bus->subscribe();

  EXPECT_FALSE(repo_map_for_message(state, dir.path().string(), "hi").has_value());
  EXPECT_EQ(events.try_recv().status, runtime::RecvStatus::empty);  // no block, no event

  const auto block = repo_map_for_message(state, dir.path().string(), "rank the scorer");
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(
      *block,
      "## Relevant project files (auto-ranked by relevance)\n\n// scorer.py\n  class Scorer (line 1)\n  method rank "
      "(line 2)\n");
  const auto r = events.try_recv();
  ASSERT_TRUE(r.value.has_value());
  EXPECT_EQ(r.value->kind, protocol::EventKind::RepoMapReady);
  const auto* data = r.value->get_if<json::Value>();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->find_last("file_count")->as_u64(), 1u);
  // Two symbols in one file: the class Scorer and its method rank.
  EXPECT_EQ(data->find_last("symbol_count")->as_u64(), 2u);
}

}  // namespace
}  // namespace corvanta::daemon::repo_indexer
