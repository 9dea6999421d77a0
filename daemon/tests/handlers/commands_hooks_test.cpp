// Slash commands, hooks and the event log on real folders, files and a real
// state database.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <thread>

#include "corvanta/database/state_database.h"
#include "corvanta/json/write.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/toolbox.h"
#include "corvanta/testkit/temp.h"
#include "handlers/hooks/hooks.h"
#include "handlers/slash_commands/slash_commands.h"

namespace fs = std::filesystem;
namespace protocol = corvanta::protocol;
namespace commands = corvanta::daemon::handlers::slash_commands;
namespace hooks = corvanta::daemon::handlers::hooks;
namespace db = corvanta::database;
using corvanta::testkit::read_file;
using corvanta::testkit::TempDir;
using corvanta::testkit::TestHome;
using corvanta::testkit::write_file;

namespace {

std::vector<std::string> names(const std::vector<commands::SlashCommand>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.name + ":" + c.source);
  return out;
}

const commands::SlashCommand* find(const std::vector<commands::SlashCommand>& list, const std::string& name) {
  for (const auto& c : list) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

TEST(SlashCommands, BuiltinsGlobalAndProjectFolders) {
  TestHome home;
  EXPECT_EQ(names(commands::collect_slash_commands(std::nullopt)),
            (std::vector<std::string>{"commit:builtin", "plan:builtin", "review:builtin", "test:builtin"}));

  const fs::path global = home.home() / ".corvanta" / "commands";
  write_file(global / "ship.md",
             "---\nname: \"deploy\"\r\ndescription: 'Ship it'\nother: x\n---\n\nShip the build.\n---\nnot this\n");
  write_file(global / "review-pr.md", "---\ndescription: Reviews\n---\nLook at the PR");
  write_file(global / "once.md", "Intro --- still the prompt\n");
  write_file(global / "notes.MD", "x");
  write_file(global / "notes.txt", "x");
  write_file(global / ".md", "x");
  fs::create_directories(global / "dir.md");
  write_file(global / "bad.md", std::string("\xff\xfe", 2));
  const fs::path project = home.work();
  write_file(project / ".corvanta" / "commands" / "plan.md", "Do X\n");

  const auto all = commands::collect_slash_commands(project);
  EXPECT_EQ(names(all), (std::vector<std::string>{"commit:builtin", "deploy:global", "once:global", "plan:project",
                                                  "review:builtin", "review-pr:global", "test:builtin"}));
  EXPECT_EQ(find(all, "deploy")->description, "Ship it");
  EXPECT_EQ(find(all, "deploy")->prompt, "Ship the build.");
  EXPECT_EQ(find(all, "review-pr")->description, "Reviews");
  EXPECT_EQ(find(all, "once")->prompt, "Intro --- still the prompt");
  EXPECT_EQ(find(all, "plan")->prompt, "Do X");
  EXPECT_EQ(find(all, "plan")->description, "");
}

TEST(SlashCommands, ExecutingFindsTheExactName) {
  TestHome home;
  auto r = commands::handle_execute_slash_command(nullptr, std::nullopt, "plan");
  const auto* result = r.get_if<protocol::SlashCommandResultData>();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->command, "plan");
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->output.rfind("Create a detailed implementation plan", 0), 0U);
  r = commands::handle_execute_slash_command(nullptr, std::nullopt, "/plan");
  ASSERT_NE(r.get_if<protocol::ErrorData>(), nullptr);
  EXPECT_EQ(r.get_if<protocol::ErrorData>()->code, 404U);
  EXPECT_EQ(r.get_if<protocol::ErrorData>()->message, "Unknown command: //plan");
}

std::vector<std::string> listed(const std::string& project) {
  std::vector<std::string> out;
  const auto r = hooks::handle_list_hooks(project);
  for (const auto& h : r.get_if<protocol::HookListData>()->hooks) {
    out.push_back(h.hook_type + "/" + h.name + (h.enabled ? "" : " (off)"));
  }
  return out;
}

TEST(Hooks, ListingAndSwitching) {
  TempDir project;
  const std::string p = project.path().string();
  EXPECT_TRUE(listed(p).empty());
  auto r = hooks::handle_toggle_hook(p, "a.sh", false);
  ASSERT_NE(r.get_if<protocol::HookToggledData>(), nullptr);
  EXPECT_EQ(read_file(project / ".corvanta/hooks/.disabled"), "a.sh\n");

  const fs::path pre = project / ".corvanta/hooks/pre-tool-use";
  const fs::path post = project / ".corvanta/hooks/post-tool-use";
  write_file(pre / "B.sh", "");
  write_file(pre / "a.sh", "");
  write_file(pre / ".hidden", "");
  fs::create_directories(pre / "sub");
  fs::create_symlink(pre / "sub", pre / "dirlink");
  fs::create_symlink(pre / "B.sh", pre / "link.sh");
  fs::create_symlink(pre / "missing", pre / "dangling");
  write_file(post / "a.sh", "");
  write_file(post / "z.sh", "");
  EXPECT_EQ(listed(p),
            (std::vector<std::string>{"pre-tool-use/.hidden", "pre-tool-use/B.sh", "pre-tool-use/a.sh (off)",
                                      "pre-tool-use/link.sh", "post-tool-use/a.sh (off)", "post-tool-use/z.sh"}));
  const auto full = hooks::handle_list_hooks(p);
  EXPECT_EQ(full.get_if<protocol::HookListData>()->hooks[1].path, (pre / "B.sh").string());

  write_file(project / ".corvanta/hooks/.disabled", "  z.sh \r\n\r\nb\n z.sh\n");
  EXPECT_EQ(listed(p).back(), "post-tool-use/z.sh (off)");
  hooks::handle_toggle_hook(p, "nothing-here", true);
  EXPECT_EQ(read_file(project / ".corvanta/hooks/.disabled"), "b\nz.sh\n");
  hooks::handle_toggle_hook(p, "b", false);
  hooks::handle_toggle_hook(p, "b", true);
  hooks::handle_toggle_hook(p, "z.sh", true);
  EXPECT_EQ(read_file(project / ".corvanta/hooks/.disabled"), "");

  r = hooks::handle_toggle_hook(p, "two\nlines", false);
  ASSERT_NE(r.get_if<protocol::ErrorData>(), nullptr);
  EXPECT_EQ(r.get_if<protocol::ErrorData>()->code, 400U);
  EXPECT_EQ(r.get_if<protocol::ErrorData>()->message, "Invalid hook name: two\nlines");
  r = hooks::handle_toggle_hook(p, "", false);
  ASSERT_NE(r.get_if<protocol::ErrorData>(), nullptr);
  EXPECT_EQ(r.get_if<protocol::ErrorData>()->code, 400U);

  // a list that is not text is never rewritten from nothing
  write_file(project / ".corvanta/hooks/.disabled", std::string("keep\n\xff\n", 7));
  EXPECT_EQ(listed(p).size(), 6U);
  r = hooks::handle_toggle_hook(p, "a.sh", false);
  ASSERT_NE(r.get_if<protocol::ErrorData>(), nullptr);
  EXPECT_EQ(r.get_if<protocol::ErrorData>()->code, 500U);
  EXPECT_EQ(r.get_if<protocol::ErrorData>()->message.rfind("Failed to persist hook toggle: ", 0), 0U);
  EXPECT_EQ(read_file(project / ".corvanta/hooks/.disabled"), std::string("keep\n\xff\n", 7));

  // the hooks folder cannot be made: a file stands in its place
  TempDir blocked;
  write_file(blocked / ".corvanta", "file");
  r = hooks::handle_toggle_hook(blocked.path().string(), "x", false);
  ASSERT_NE(r.get_if<protocol::ErrorData>(), nullptr);
  EXPECT_EQ(r.get_if<protocol::ErrorData>()->code, 500U);
}

TEST(Hooks, ConcurrentTogglesOfOneFolderKeepEveryName) {
  TempDir project;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        hooks::handle_toggle_hook(project.path().string(), fmt::format("h{}-{}", t, i), false);
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = read_file(project / ".corvanta/hooks/.disabled");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 80);
}

// A cloned repository can ship .corvanta, or a folder below it, as a link to
// a place elsewhere: no hook or command is listed from there, and a toggle
// writes nothing there.
TEST(OwnFolders, LinksAreNeitherReadNorWritten) {
  const struct {
    const char* link;
    bool toggles;  // the .disabled list lies beside the link, not beneath it
  } cases[] = {{"", true},
               {".corvanta", false},
               {".corvanta/hooks", false},
               {".corvanta/hooks/pre-tool-use", true},
               {".corvanta/commands", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    TempDir project;
    TempDir outside;
    const fs::path tree = *c.link ? outside.path() : project.path();
    write_file(tree / ".corvanta/hooks/pre-tool-use/outside.sh", "");
    write_file(tree / ".corvanta/hooks/.disabled", "outside.sh\n");
    write_file(tree / ".corvanta/commands/outside.md", "outside text");
    if (*c.link) corvanta::testkit::plant_link(project / c.link, outside / c.link);
    const auto before = corvanta::testkit::tree_snapshot(outside.path());
    const std::string p = project.path().string();

    const auto hooks_listed = listed(p);
    const bool hook_seen =
        std::find(hooks_listed.begin(), hooks_listed.end(), "pre-tool-use/outside.sh (off)") != hooks_listed.end();
    EXPECT_EQ(hook_seen, !*c.link);
    EXPECT_EQ(find(commands::collect_slash_commands(project.path()), "outside") != nullptr, !*c.link);
    const auto r = hooks::handle_toggle_hook(p, "a.sh", false);
    EXPECT_EQ(r.get_if<protocol::HookToggledData>() != nullptr, c.toggles);
    if (!c.toggles) {
      ASSERT_NE(r.get_if<protocol::ErrorData>(), nullptr);
      EXPECT_NE(r.get_if<protocol::ErrorData>()->message.find("is a link: refused"), std::string::npos)
          << r.get_if<protocol::ErrorData>()->message;
    }
    if (*c.link) {
      EXPECT_EQ(corvanta::testkit::tree_snapshot(outside.path()), before);
    }
  }
}

class EventLog : public ::testing::Test {
 protected:
  TempDir dir_;
  std::shared_ptr<db::StateDatabase> db_ = db::open(dir_ / "state.db");

  void SetUp() override {
    db_->ensure_chat_session("s1");
    for (int i = 1; i <= 60; ++i) {
      db::ChatMessageRow row;
      row.session_id = "s1";
      row.message_id = i;
      row.sender = i % 3 == 0 ? "assistant" : "user";
      row.content = fmt::format("message {}", i);
      row.created_at = fmt::format("2026-01-01T00:00:{:02}Z", i % 60);
      row.is_partial = i == 60;
      db_->insert_chat_message(row);
    }
  }

  protocol::EventLogResultData page(std::optional<corvanta::json::Value> filter, std::optional<std::uint32_t> offset,
                                    std::optional<std::uint32_t> limit, const std::string& session = "s1") {
    auto r = hooks::handle_get_event_log(*db_, session, filter, offset, limit);
    return *r.get_if<protocol::EventLogResultData>();
  }
};

TEST_F(EventLog, PagesAndFilters) {
  using corvanta::json::Object;
  using corvanta::json::Value;
  auto first = page(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(first.events.size(), 50U);
  EXPECT_EQ(first.total, 60U);
  EXPECT_TRUE(first.has_more);
  EXPECT_EQ(corvanta::json::to_string(first.events[2]),
            R"({"content":"message 3","id":3,"role":"assistant","session_id":"s1","timestamp":"2026-01-01T00:00:03Z"})");

  struct Case {
    const char* name;
    std::optional<Value> filter;
    std::optional<std::uint32_t> offset, limit;
    std::size_t events;
    std::uint32_t total;
    bool has_more;
  };
  const Value role_user = Value(Object{{"role", Value("user")}});
  const Value sender_user = Value(Object{{"sender", Value("user")}});
  const Value role_number = Value(Object{{"role", Value(1)}, {"sender", Value("user")}});
  const Case cases[] = {
      {"offset beyond", std::nullopt, 60, 10, 0, 60, false},
      {"limit 0 before the end", std::nullopt, 10, 0, 0, 60, true},
      {"limit 0 at the end", std::nullopt, 60, 0, 0, 60, false},
      {"no overflow", std::nullopt, 4294967295U, 4294967295U, 0, 60, false},
      {"role", role_user, 0, 100, 40, 40, false},
      {"sender", sender_user, 30, 5, 5, 40, true},
      {"role not text", role_number, std::nullopt, 100, 60, 60, false},
      {"plain string", Value("user"), std::nullopt, 100, 60, 60, false},
      {"empty object", Value(Object{}), std::nullopt, 100, 60, 60, false},
      {"letter case", Value(Object{{"role", Value("User")}}), std::nullopt, std::nullopt, 0, 0, false},
  };
  for (const auto& c : cases) {
    const auto r = page(c.filter, c.offset, c.limit);
    EXPECT_EQ(r.events.size(), c.events) << c.name;
    EXPECT_EQ(r.total, c.total) << c.name;
    EXPECT_EQ(r.has_more, c.has_more) << c.name;
  }
  EXPECT_EQ(page(std::nullopt, std::nullopt, std::nullopt, "unknown").total, 0U);
}

TEST_F(EventLog, AFailedReadIsAnError) {
  // another connection takes the message table away under the daemon's
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "state.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "ALTER TABLE chat_messages RENAME TO gone", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  const auto r = hooks::handle_get_event_log(*db_, "s1", std::nullopt, std::nullopt, std::nullopt);
  const auto* e = r.get_if<protocol::ErrorData>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 500U);
  EXPECT_EQ(e->message.rfind("Failed to load messages for event log: ", 0), 0U) << e->message;
}

}  // namespace
