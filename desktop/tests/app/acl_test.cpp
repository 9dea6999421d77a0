/*
 * Tests which plugin commands a page may call and with which paths. One test pins the table of
 * allowed commands; the other two build a temporary home folder with files and symbolic links,
 * send calls through PluginCommands as a given window and origin, and compare success flag and
 * reply text with a table of cases. After the calls they read the disk, since a reply alone does
 * not show what was written or left alone.
 */
#include "app/acl.h"

#include <gtest/gtest.h>

#include "app/fake_app_handle.h"
#include "app/plugins.h"
#include "command_call.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::desktop::app {
namespace {

namespace fs = std::filesystem;

// Pins the table by size, order and scope numbers, so adding or dropping a command means changing
// this test too.
TEST(Acl, TablesAreOrderedAndExact) {
  auto all = allowed_commands();
  ASSERT_EQ(all.size(), 130u);
  // Strictly less, so the loop rules out duplicate identifiers as well as wrong order.
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].identifier, all[i].identifier);
  std::vector<std::pair<std::string_view, int>> scoped;
  for (const auto& g : all)
    if (g.scope) scoped.emplace_back(g.identifier, g.scope);
  // Entries with scope 0 were left out above, so equality also proves that no further command
  // carries a scope. The vectors compare in order, which is the table's identifier order.
  EXPECT_EQ(scoped, (std::vector<std::pair<std::string_view, int>>{{"plugin:fs|read_dir", 4},
                                                                   {"plugin:fs|read_text_file", 2},
                                                                   {"plugin:fs|remove", 5},
                                                                   {"plugin:fs|rename", 6},
                                                                   {"plugin:fs|write_text_file", 3},
                                                                   {"plugin:shell|execute", 1}}));
}

// Runs calls that differ in command, window label, origin or path, and expects the exact refusal
// text for each reason.
TEST(Acl, CallsByIdentifierWindowOriginAndPath) {
  testkit::TestHome home;
  // Without the two XDG variables the data folder falls back to .local/share under the home, here
  // the temporary one, so the developer's own environment cannot move the paths being tested.
  testkit::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  testkit::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  const fs::path h = home.home();
  testkit::write_file(h / ".corvanta" / "notes.txt", "in corvanta");
  testkit::write_file(h / "Documents" / "d.txt", "a document");
  testkit::write_file(h / "plain.txt", "in home");
  testkit::write_file(home.work() / "outside.txt", "outside");
  // The link itself lies in an admitted folder but its target lies outside the home, so a check of
  // the path as written would let it pass.
  fs::create_symlink(home.work() / "outside.txt", h / ".corvanta" / "link.txt");
  // Created up front because the write of s.json further down needs its folder to exist.
  fs::create_directories(h / ".local" / "share" / "com.corvanta.app");

  FakeAppHandle app;
  PluginCommands plugins(app);
  const Caller main{"main", std::string(kAppOrigin)};
  // The path is quoted as a JSON string, so characters that need escaping cannot break the
  // arguments.
  auto read_args = [](const fs::path& p) { return R"({"path":)" + json_quote(p.string()) + "}"; };
  struct Case {
    std::string identifier;
    Caller caller;
    std::string args;
    bool ok;
    std::string text;
  };
  // The rows share one home and run in order: plain.txt has to be read as "in home" before a later
  // row overwrites it with "x". The popout row and the foreign-origin row ask for a path that main
  // may read, so label and origin each have to match. The row with ".." starts inside .corvanta,
  // climbs to the home's parent and comes down at outside.txt; the refusal quotes the path as it
  // was sent. bash is refused by the scope of an allowed command, spawn by the command's absence
  // from the table.
  const Case cases[] = {
      {"plugin:fs|read_text_file", main, read_args(h / ".corvanta" / "notes.txt"), true, "\"in corvanta\""},
      {"plugin:fs|read_text_file", main, read_args(h / "Documents" / "d.txt"), true, "\"a document\""},
      // outside scope 2, inside the namespace-wide $HOME
      {"plugin:fs|read_text_file", main, read_args(h / "plain.txt"), true, "\"in home\""},
      {"plugin:fs|read_text_file",
       {"popout", std::string(kAppOrigin)},
       read_args(h / "plain.txt"),
       false,
       "Command plugin:fs|read_text_file not allowed by ACL"},
      {"plugin:fs|read_text_file",
       {"main", "https://liveview.firecrawl.dev"},
       read_args(h / "plain.txt"),
       false,
       "Command plugin:fs|read_text_file not allowed by ACL"},
      {"plugin:fs|read_text_file", main, read_args(home.work() / "outside.txt"), false,
       "forbidden path: " + (home.work() / "outside.txt").string()},
      {"plugin:fs|read_text_file", main,
       read_args(h / ".corvanta" / ".." / ".." / fs::relative(home.work(), h.parent_path()) / "outside.txt"), false,
       "forbidden path: " +
           (h / ".corvanta" / ".." / ".." / fs::relative(home.work(), h.parent_path()) / "outside.txt").string()},
      {"plugin:fs|read_text_file", main, read_args(h / ".corvanta" / "link.txt"), false,
       "forbidden path: " + (h / ".corvanta" / "link.txt").string()},
      {"plugin:fs|read_text_file", main, read_args("relative.txt"), false, "forbidden path: relative.txt"},
      {"plugin:fs|read_file", main, read_args(h / "plain.txt"), false, "Command plugin:fs|read_file not allowed by ACL"},
      {"plugin:fs|write_file", main, "{}", false, "Command plugin:fs|write_file not allowed by ACL"},
      {"plugin:FS|read_text_file", main, "{}", false, "Command plugin:FS|read_text_file not allowed by ACL"},
      {"plugin:window|close", main, "{}", false, "Command plugin:window|close not allowed by ACL"},
      {"plugin:window|set_title", main, "{}", false, "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:shell|spawn", main, "{}", false, "Command plugin:shell|spawn not allowed by ACL"},
      {"plugin:updater|check", main, "{}", false, "Command plugin:updater|check not allowed by ACL"},
      {"plugin:deep-link|get_current", main, "{}", false, "Command plugin:deep-link|get_current not allowed by ACL"},
      {"plugin:shell|execute", main, R"({"program":"bash","args":["-c","id"]})", false,
       "program not allowed on the configured shell scope: bash"},
      {"plugin:menu|new", main, "{}", false, "Command plugin:menu|new is not available on Linux"},
      {"plugin:pty|spawn", main, "{}", false, "Command plugin:pty|spawn is not available on Linux"},
      {"plugin:fs|write_text_file", main,
       R"({"path":)" + json_quote((h / "plain.txt").string()) + R"(,"contents":"x"})", true, "null"},
      {"plugin:fs|write_text_file", main,
       R"({"path":)" + json_quote((h / ".local/share/com.corvanta.app/s.json").string()) + R"(,"contents":"{}"})", true,
       "null"},
      {"plugin:app|name", main, "{}", true, "\"Corvanta\""},
      {"plugin:path|join", main, R"({"paths":["a","b","c.txt"]})", true, "\"a/b/c.txt\""},
      {"plugin:path|extname", main, R"({"path":"a/b.tar.gz"})", true, "\"gz\""},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed identifier and arguments
  // tell which row it was.
  for (const auto& c : cases) {
    Reply r = plugins.call(c.identifier, c.args, c.caller);
    EXPECT_EQ(r.ok, c.ok) << c.identifier << " " << c.args;
    EXPECT_EQ(r.text, c.text) << c.identifier << " " << c.args;
  }
  // Both writes answered "null", which says nothing about content, so the files are read back.
  EXPECT_EQ(testkit::read_file(h / "plain.txt"), "x");
  EXPECT_EQ(testkit::read_file(h / ".local/share/com.corvanta.app/s.json"), "{}");
}

// A scope's folder that is a link elsewhere does not take the scope along:
// a path is admitted only where, resolved, it lies inside the scope as named
// (or inside the home folder, the namespace-wide scope).
TEST(Acl, AScopeFolderThatLinksOutAdmitsNothingThroughTheLink) {
  // Sets up two linked scope folders: the app's data folder leads out of the home to elsewhere,
  // while .corvanta leads to kept/corvanta, still inside it.
  testkit::TestHome home;
  testkit::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  testkit::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  const fs::path h = home.home();
  fs::create_directories(home.work() / "elsewhere");
  fs::create_directories(h / "kept" / "corvanta");
  fs::create_directories(h / ".local" / "share");
  // The folder itself is the link here, unlike the linked file in the test above, so a path below
  // it looks ordinary until its parents are resolved.
  fs::create_symlink(home.work() / "elsewhere", h / ".local" / "share" / "com.corvanta.app");
  fs::create_symlink(h / "kept" / "corvanta", h / ".corvanta");
  testkit::write_file(home.work() / "elsewhere" / "secret.txt", "outside");

  FakeAppHandle app;
  PluginCommands plugins(app);
  const Caller main{"main", std::string(kAppOrigin)};
  auto write = [](const fs::path& p) { return R"({"path":)" + json_quote(p.string()) + R"(,"contents":"x"})"; };
  auto path = [](const fs::path& p) { return R"({"path":)" + json_quote(p.string()) + "}"; };
  const fs::path app_data = h / ".local" / "share" / "com.corvanta.app";
  struct Case {
    std::string identifier;
    std::string args;
    bool ok;
    std::string text;
  };
  // Write, read and remove are each tried through the outward link. s.json does not exist yet, so
  // the check cannot depend on resolving the full path to an existing file; its folder has to give
  // it away. Refusals name the link's path and not where it leads.
  const Case cases[] = {
      {"plugin:fs|write_text_file", write(app_data / "s.json"), false,
       "forbidden path: " + (app_data / "s.json").string()},
      {"plugin:fs|read_text_file", path(app_data / "secret.txt"), false,
       "forbidden path: " + (app_data / "secret.txt").string()},
      {"plugin:fs|remove", path(app_data / "secret.txt"), false, "forbidden path: " + (app_data / "secret.txt").string()},
      // a link that stays in the home folder is still the home folder
      {"plugin:fs|write_text_file", write(h / ".corvanta" / "notes.txt"), true, "null"},
  };
  for (const auto& c : cases) {
    Reply r = plugins.call(c.identifier, c.args, main);
    EXPECT_EQ(r.ok, c.ok) << c.identifier << " " << c.args;
    EXPECT_EQ(r.text, c.text) << c.identifier << " " << c.args;
  }
  // The refused write must leave no file behind, and the refused remove must leave secret.txt with
  // its text.
  EXPECT_FALSE(fs::exists(home.work() / "elsewhere" / "s.json"));
  EXPECT_EQ(testkit::read_file(home.work() / "elsewhere" / "secret.txt"), "outside");
  // The admitted write went through the link and landed in the folder it points to.
  EXPECT_EQ(testkit::read_file(h / "kept" / "corvanta" / "notes.txt"), "x");
}

}  // namespace
}  // namespace corvanta::desktop::app
