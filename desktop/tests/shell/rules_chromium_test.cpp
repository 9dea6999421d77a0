// The Custom rules screen in headless Chromium, served by
// desktop_bridge_host, on the state database of a temporary home.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "chromium_page.h"
#include "corvanta/database/state_database.h"

namespace corvanta::desktop::shell {
namespace {

using namespace testing;

// Creates two rules, edits one and deletes the other, reading the table
// after each step.
constexpr const char* kScenario = R"PY(
async def scenario(page):
    await signed_in(page)
    await page.value(nav("Code reviewer"))
    await page.wait_for("String(!!document.getElementById('reviewer-tab-rules'))", "true")
    await page.value(fill("#reviewer-org", "acme"))
    await page.value(click("#reviewer-tab-rules"))
    count = "String(document.querySelectorAll('#rules-list .rules-row').length)"
    rows = "[...document.querySelectorAll('#rules-list .rules-row')].map(r => [...r.children].slice(0, 2).map(c => c.textContent).join(':')).join('|')"
    async def save(name, body):
        await page.value(fill("#rules-name", name))
        await page.value(fill("#rules-body", body))
        await page.value(click("#rules-save"))
    await save(" no-todo ", "pattern: TODO")
    await page.wait_for(count, "1")
    await save("<b>Zeta</b>", "x: 1")
    await page.wait_for(count, "2")
    print("CREATED", await page.value(rows), "TAGS", await page.value("document.querySelectorAll('#rules-list b').length"), flush=True)
    await page.value("[...document.querySelectorAll('#rules-list .rules-row')].find(r => r.textContent.startsWith('no-todo')).querySelector('.rules-edit').click()")
    print("EDITING", await page.value(text("#rules-mode")), await page.value("document.getElementById('rules-body').value"), flush=True)
    await page.value(fill("#rules-name", "todo-free"))
    await page.value(click("#rules-enabled"))
    await page.value(click("#rules-save"))
    await page.wait_for(rows, "<b>Zeta</b>:yes|todo-free")
    print("EDITED", await page.value(rows), flush=True)
    await page.value(click("#rules-list .rules-row .rules-delete"))
    await page.wait_for(count, "1")
    print("DELETED", await page.value(rows), flush=True)
    await save("todo-free", "")
    print("CLASH", await page.wait_for(text("#rules-error"), "database error"), flush=True)
drive(scenario)
)PY";

TEST(Chromium, CustomRulesScreenCreatesEditsAndDeletesRules) {
  if (auto missing = missing_browser_tools()) GTEST_SKIP() << *missing;
  testkit::TempDir home;
  const std::uint16_t port = testkit::free_port_pair();
  auto host = start_bridge_host(home, {{"CORVANTA_DAEMON_PORT", std::to_string(port)}});
  const auto url = bridge_url(*host);
  ASSERT_TRUE(url) << host->output();
  auto driver = start_driver(home, kScenario, *url);
  // Pairs the tag to wait for with the whole line expected, since each printed line starts with
  // its own tag.
  struct Expected {
    const char* tag;
    const char* line;
  };
  for (const Expected& e : {
           Expected{"CREATED", "CREATED <b>Zeta</b>:yes|no-todo:yes TAGS 0"},
           Expected{"EDITING", "EDITING Editing no-todo pattern: TODO"},
           Expected{"EDITED", "EDITED <b>Zeta</b>:yes|todo-free:no"},
           Expected{"DELETED", "DELETED todo-free:no"},
           Expected{"CLASH",
                    "CLASH database error: UNIQUE constraint failed: reviewer_custom_rules.org_id, "
                    "reviewer_custom_rules.name"},
       }) {
    // One limit serves for all the tags; the first wait also covers sign-in and the two saves
    // before CREATED.
    auto line = driver->wait_for_line(e.tag, 60s);
    ASSERT_TRUE(line) << e.tag << "\n" << driver->output() << host->output();
    EXPECT_EQ(*line, e.line);
  }
  driver->wait_exit(30s);
  std::vector<std::string> stored;
  // Reads the table itself, apart from what the screen shows. The opened database is a temporary
  // that lives to the end of this full statement, so it outlasts the callback.
  database::StateDatabase::open(home / ".corvanta" / "state.db")->transaction([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "SELECT org_id || ':' || name || ':' || pattern || ':' || enabled FROM reviewer_custom_rules");
    while (q.executeStep()) stored.push_back(q.getColumn(0).getString());
  });
  EXPECT_EQ(stored, std::vector<std::string>{"acme:todo-free:pattern: TODO:0"});
  EXPECT_TRUE(stop_daemon(home, port));
}

}  // namespace
}  // namespace corvanta::desktop::shell
