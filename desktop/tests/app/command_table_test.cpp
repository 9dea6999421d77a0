/*
 * Tests the lookup from a command name to its enum value, first over the whole table and then with
 * near misses.
 */
#include "app/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace corvanta::desktop::app {
namespace {

TEST(CommandTable, HoldsTheEightyThreeNamesOnce) {
  std::set<std::string_view> names(kCommandNames.begin(), kCommandNames.end());
  EXPECT_EQ(names.size(), 83u);
  // The enum value has to equal the name's index, so table and enum must keep the same order. A
  // name listed twice would fail here or in the count above.
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    auto found = find_command(kCommandNames[i]);
    ASSERT_TRUE(found) << kCommandNames[i];
    EXPECT_EQ(static_cast<std::size_t>(*found), i);
    EXPECT_GE(kCommandNames[i].size(), 10u);
    EXPECT_LE(kCommandNames[i].size(), 30u);
    EXPECT_NE(kCommandNames[i].size(), 11u);
  }
}

TEST(CommandTable, MatchesExactNamesOnly) {
  struct Case {
    std::string name;
    std::optional<Command> want;
  };
  // Near misses differ in case, by one character or in length. The last row passes its length
  // explicitly, since a plain C string would end at the NUL and match save_nodes.
  const Case cases[] = {
      {"save_nodes", Command::save_nodes},
      {"load_nodes", Command::load_nodes},
      {"reviewer_get_scim_events", Command::reviewer_get_scim_events},
      {"reviewer_update_custom_rule", Command::reviewer_update_custom_rule},
      {"Save_nodes", std::nullopt},
      {"save_nodeS", std::nullopt},
      {"save_node", std::nullopt},
      {"reviewer_get_scim_event", std::nullopt},
      {"load_nodes_", std::nullopt},  // 11 bytes: no command has that length
      {"abcdefghijk", std::nullopt},
      {"", std::nullopt},
      {" save_nodes", std::nullopt},
      {std::string("save_nodes\0", 11), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_command(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace corvanta::desktop::app
