#include <gtest/gtest.h>

#include <algorithm>

#include "corvanta/config/environment_list.h"
#include "corvanta/database/settings_keys.h"

namespace corvanta::config {
namespace {

bool in_name_order(std::span<const SettingEntry> list) {
  return std::adjacent_find(list.begin(), list.end(),
                            [](const SettingEntry& a, const SettingEntry& b) { return a.name >= b.name; }) == list.end();
}

TEST(EnvironmentList, EveryTableIsInNameOrderWithAMeaningForEachEntry) {
  for (auto list : {environment_list(), tunable_setting_list()}) {
    EXPECT_TRUE(in_name_order(list));
    for (const SettingEntry& e : list) EXPECT_FALSE(e.meaning.empty()) << e.name;
  }
}

TEST(EnvironmentList, FindsAListedNameAndNoOther) {
  const SettingEntry* log = find_environment_variable("CORVANTA_LOG");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->default_value, "info");
  EXPECT_EQ(find_environment_variable("CORVANTA_LOGS"), nullptr);
  EXPECT_EQ(find_environment_variable(""), nullptr);
}

TEST(EnvironmentList, ListsEveryTunableAClientMayWrite) {
  for (std::string_view key : database::kTunableSettingKeys) {
    const auto list = tunable_setting_list();
    EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](const SettingEntry& e) { return e.name == key; })) << key;
  }
  EXPECT_EQ(tunable_setting_list().size(), database::kTunableSettingKeys.size());
}

}  // namespace
}  // namespace corvanta::config
