// The built-in tool catalogue and its ranked search.

#include <gtest/gtest.h>

#include "corvanta/toolbox/toolbox.h"

namespace tb = corvanta::toolbox;

namespace {

tb::Toolbox loaded() {
  tb::Toolbox box = tb::new_default_toolbox();
  tb::load_builtin_tools(box);
  return box;
}

// Pairs each hit with the score worked out again by score_tool, so one comparison checks the order
// and the numbers together.
std::vector<std::pair<std::string, float>> hits(const tb::Toolbox& box, std::string_view query) {
  std::vector<std::pair<std::string, float>> out;
  for (const auto* t : tb::search_tools(box, query)) out.emplace_back(t->id, tb::score_tool(*t, query));
  return out;
}

TEST(Toolbox, BuiltinsAndTheirCoreSet) {
  const tb::Toolbox box = loaded();
  EXPECT_EQ(box.tools.size(), 30U);
  const std::set<std::string> core = {"toolbox_search", "read_file", "execute_command"};
  EXPECT_EQ(box.core_tools, core);
  EXPECT_EQ(box.active_tools, core);
  EXPECT_EQ(box.tools.back().id, "canvas_delete_node");
  // The index 13 leans on registration order: a built-in added or moved ahead of it shifts the
  // entry and fails this line.
  EXPECT_EQ(tb::display_name(box.tools[13].category), "Code Intelligence");
}

TEST(Toolbox, RankedSearches) {
  const tb::Toolbox box = loaded();
  using H = std::vector<std::pair<std::string, float>>;
  // The four equal scores stand in id order, so the test pins the order of ties too. The scores
  // are exact binary fractions, which is why comparing floats with == holds here.
  const H git = {{"git_commit", 18.75F},
                 {"git_diff", 18.75F},
                 {"git_log", 18.75F},
                 {"git_status", 18.75F},
                 {"execute_command", 1.5F}};
  EXPECT_EQ(hits(box, "git"), git);
  EXPECT_EQ(hits(box, "GIT"), git);
  // Case and outer blanks don't count, and blanks include non-ASCII ones such as U+3000.
  EXPECT_EQ(hits(box, " Git\u3000"), git);
  const H read_file = {
      {"read_file", 39.0F},   {"edit_file", 20.25F},       {"write_file", 20.25F},     {"glob", 4.5F},
      {"grep", 2.25F},        {"canvas_list_nodes", 1.0F}, {"code_graph_index", 1.0F}, {"git_status", 1.0F},
      {"notebook_edit", 1.0F}};
  EXPECT_EQ(hits(box, "read file"), read_file);
  EXPECT_TRUE(hits(box, "").empty());
  EXPECT_TRUE(hits(box, " \t\u2003").empty());
  EXPECT_TRUE(hits(box, "xyz").empty());
}

TEST(Toolbox, RegistrationReplacesAndProjectsFilter) {
  tb::Toolbox box = loaded();
  auto glob = tb::make_tool_definition("glob", "Other Glob", "replaced");
  tb::register_tool(box, glob);
  // Replacing keeps the count at 30 but moves the tool to the end, where canvas_delete_node stood
  // before.
  EXPECT_EQ(box.tools.size(), 30U);
  EXPECT_EQ(box.tools.back().name, "Other Glob");
  // a core tool replaced by a deferred one stays in both sets
  tb::register_tool(box, tb::make_tool_definition("read_file", "Read", "deferred now"));
  EXPECT_EQ(box.core_tools.count("read_file"), 1U);

  auto mine = tb::make_tool_definition("zz_project_tool", "Zebra", "only for p1");
  mine.project_id = "p1";
  tb::register_tool(box, mine);
  // A tool with a project_id is found only while the box has the same one: not with none set,
  // found under p1, gone again under p2.
  EXPECT_TRUE(hits(box, "zebra").empty());
  box.project_id = "p1";
  EXPECT_EQ(hits(box, "zebra").size(), 1U);
  box.project_id = "p2";
  EXPECT_TRUE(hits(box, "zebra").empty());
}

}  // namespace
