// The prompt library and the plugin registry on a clock the test moves:
// ids made in one millisecond, the time texts, and a library that cannot
// save.

#include <gtest/gtest.h>

#include <filesystem>

#include "corvanta/protocol/core.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/testkit/temp.h"
#include "prompts/plugin_registry.h"
#include "prompts/prompt_library.h"

namespace corvanta::daemon::prompts {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// The tests call PromptLibrary and PluginRegistry directly and read ids, times and errors from the
// typed answers. Most build them on a ManualClock held through a shared pointer, so ids and time
// texts can be compared as exact strings. The save test runs on the default clock with a real
// folder and a lowered size limit. A create that gives no id becomes "not created" here, so a
// refusal shows as a readable mismatch.
std::string created_id(const protocol::WsResponse& r) {
  const auto* d = r.get_if<protocol::PromptIdData>();
  return d ? d->prompt_id : "not created";
}

TEST(PromptLibrary, OneMillisecondGivesTwoIdsAndDeleteRemovesOne) {
  // The test keeps its own pointer to the clock, so advance() below moves the time the library
  // sees.
  auto clock = std::make_shared<runtime::ManualClock>(runtime::Clock::WallTime{milliseconds{1'700'000'000'123}});
  PromptLibrary library(clock);
  const std::string a = created_id(library.create({"a", "x", {}, std::nullopt}));
  const std::string b = created_id(library.create({"b", "y", {}, std::nullopt}));
  EXPECT_EQ(a, "prompt-1700000000123");
  // Both creates read ...123. That id is taken by the first, so the second gets 124.
  EXPECT_EQ(b, "prompt-1700000000124");
  // the next millisecond's id is taken: it moves on again
  clock->advance(milliseconds{1});
  // The clock now reads ...124, which the second prompt already holds, so the id becomes 125.
  EXPECT_EQ(created_id(library.create({"c", "z", {}, std::nullopt})), "prompt-1700000000125");

  EXPECT_EQ(library.remove({a}).kind, protocol::ResponseKind::PromptDeleted);
  const auto left = library.templates();
  ASSERT_EQ(left.size(), 2U);
  // The prompts left keep their order of creation, so "b" stands before "c".
  EXPECT_EQ(left[0].name, "b");
}

// The id keeps the milliseconds and the text drops them: 23:00:00.999 gives an id ending in 999
// but the text 23:00:00Z. Five seconds before the epoch become 0 in both.
TEST(PromptLibrary, TimesAreWholeUtcSecondsAndNeverBeforeTheEpoch) {
  struct Case {
    runtime::Clock::WallTime now;
    const char* id;
    const char* text;
  };
  const Case cases[] = {
      {runtime::Clock::WallTime{sys_days{2024y / 2 / 29}.time_since_epoch() + hours{23} + milliseconds{999}},
       "prompt-1709247600999", "2024-02-29T23:00:00Z"},
      {runtime::Clock::WallTime{sys_days{2024y / 12 / 31}.time_since_epoch() + seconds{86399}}, "prompt-1735689599000",
       "2024-12-31T23:59:59Z"},
      {runtime::Clock::WallTime{sys_days{2025y / 1 / 1}.time_since_epoch()}, "prompt-1735689600000",
       "2025-01-01T00:00:00Z"},
      {runtime::Clock::WallTime{-seconds{5}}, "prompt-0", "1970-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    auto clock = std::make_shared<runtime::ManualClock>(c.now);
    PromptLibrary library(clock);
    EXPECT_EQ(created_id(library.create({"n", "c", {"v"}, "cat"})), c.id);
    const auto t = library.templates().at(0);
    EXPECT_EQ(t.created_at, c.text);
    EXPECT_EQ(t.updated_at, c.text);
  }
}

TEST(PromptLibrary, AFailedSaveIsReportedAndNothingOfItRemains) {
  testkit::TempDir dir;
  // the writer refuses a file its readers would not take back
  testkit::ScopedEnv limit("CORVANTA_MAX_FILE_BYTES", "2048");
  PromptLibrary library;
  EXPECT_FALSE(library.open(dir / "prompt_library.json"));
  // The content alone has 4096 bytes against a limit of 2048, so the save fails whatever the JSON
  // around it adds.
  const auto r = library.create({"big", std::string(4096, 'c'), {}, std::nullopt});
  const auto* e = r.get_if<protocol::ErrorData>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 500U);
  EXPECT_TRUE(e->recoverable);
  EXPECT_EQ(e->message.rfind("Failed to save prompt library: ", 0), 0U) << e->message;
  // The refused prompt must leave memory too. If it stayed, the next save would carry it again and
  // fail as well.
  EXPECT_TRUE(library.templates().empty());
  // a later change writes only what was answered as done
  ASSERT_EQ(library.create({"small", "c", {}, std::nullopt}).kind, protocol::ResponseKind::PromptCreated);
  const auto saved = library.templates();
  ASSERT_EQ(saved.size(), 1U);
  EXPECT_EQ(saved[0].name, "small");
}

TEST(PluginRegistry, OneMillisecondGivesTwoIdsAndUninstallRemovesOne) {
  auto clock = std::make_shared<runtime::ManualClock>(runtime::Clock::WallTime{milliseconds{1'700'000'000'500}});
  PluginRegistry registry(clock);
  // Equal requests are two installs: nothing is merged by source.
  const auto a = registry.install({"s", "t"});
  const auto b = registry.install({"s", "t"});
  ASSERT_EQ(a.kind, protocol::ResponseKind::PluginInstalled);
  EXPECT_EQ(a.get_if<protocol::PluginIdData>()->plugin_id, "plugin-1700000000500");
  EXPECT_EQ(b.get_if<protocol::PluginIdData>()->plugin_id, "plugin-1700000000501");
  EXPECT_EQ(registry.uninstall({"plugin-1700000000500"}).kind, protocol::ResponseKind::Ok);
  const auto list = registry.list();
  ASSERT_EQ(list.get_if<protocol::PluginListData>()->plugins.size(), 1U);
  // The plugin left has the id ...501 but the time .500, because moving on to a free id does not
  // change the recorded time. This text keeps milliseconds and an offset, unlike the prompts'
  // times.
  EXPECT_EQ(list.get_if<protocol::PluginListData>()->plugins[0].installed_at, "2023-11-14T22:13:20.500+00:00");
}

}  // namespace
}  // namespace corvanta::daemon::prompts
