// An agent's result in the real window (WebKitGTK under Xvfb, the program's
// own shell and content policy, the real daemon with a stand-in `claude`
// first on its PATH): the run's report is drawn as Markdown on Agents, and
// is still there after leaving the screen and coming back; the task's audit
// log and Search say what happened in words, with no record's text form and
// no id. The pictures are kept in desktop/window-e2e/ (agents-kept.png,
// audit-log.png, search-words.png) to look at.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "corvanta/json/parse.h"
#include "corvanta/testkit/temp.h"
#include "shell_session.h"

namespace corvanta::desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::click;
using testing::eventually;
using testing::fill;
using testing::json_text;
using testing::save_snapshot;
using testing::ShellSession;

// The first record's text form ("TaskProgress { progress_pct: …"), agent
// start line or id in `text`; "" when there is none.
std::string inner_text(const std::string& text) {
  for (const char* said : {"progress_pct", "starting on task", "Starting on task"})
    if (text.find(said) != std::string::npos) return said;
  for (std::size_t at = text.find(" { "); at != std::string::npos; at = text.find(" { ", at + 1)) {
    std::size_t i = at + 3;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
    if (i > at + 3 && i < text.size() && text[i] == ':') return text.substr(at, i - at + 1);
  }
  // a UUID: 8-4-4-4-12 hex digits
  auto hex = [&](std::size_t i, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
      if (i + k >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + k]))) return false;
    return true;
  };
  for (std::size_t i = 0; i + 36 <= text.size(); ++i)
    if (hex(i, 8) && text[i + 8] == '-' && hex(i + 9, 4) && text[i + 13] == '-' && hex(i + 14, 4) &&
        text[i + 18] == '-' && hex(i + 19, 4) && text[i + 23] == '-' && hex(i + 24, 12))
      return text.substr(i, 36);
  return "";
}

// The text an expression of the page gives ("" when it is no text).
std::string text_of(WebKitWebView* view, const std::string& expression) {
  auto v = json::parse(ShellSession::js(view, expression));
  return v && v->is_string() ? v->as_string() : std::string();
}
std::string main_text(WebKitWebView* view) { return text_of(view, "document.querySelector('main')?.innerText"); }
bool main_has(WebKitWebView* view, const std::string& text) {
  return ShellSession::js(
             view, "document.querySelector('main')?.innerText.includes(" + json_text(text) + ") ?? false") == "true";
}
bool show(WebKitWebView* view, const std::string& screen) {
  return eventually([&] { return ShellSession::js(view, click("nav[aria-label=Screens] button", screen)) == "true"; });
}

TEST(AgentsWindow, AnAgentsReportStaysAndEveryScreenSaysWhatHappenedInWords) {
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  testkit::TempDir bin("corvanta-window-bin");
  testkit::write_file(bin.path() / "claude",
                      "#!/bin/bash\ncat > /dev/null\nprintf '## Notes read\\n\\n- **parse** the input\\n'\n");
  fs::permissions(bin.path() / "claude", fs::perms::owner_all);
  testkit::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  const fs::path project = session.home() / "work" / "notes";
  fs::create_directories(project);
  const fs::path artefacts = ShellSession::artefacts();
  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
    ASSERT_TRUE(ShellSession::add_project(view, project)) << main_text(view);

    ASSERT_TRUE(show(view, "Tasks"));
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, fill("#new-task-title", "Write the notes")) == "true"; }));
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, click("form.task-new button", "Add task")) == "true"; }));
    ASSERT_TRUE(eventually([&] { return main_has(view, "Write the notes"); }, 30s)) << main_text(view);

    ASSERT_TRUE(show(view, "Agents & mission control"));
    const std::string choose =
        "(() => { const s = document.querySelector('#run-task'); const o = [...(s?.options ?? [])].find((o) => "
        "o.textContent === 'Write the notes'); if (!o) return false; Object.getOwnPropertyDescriptor("
        "HTMLSelectElement.prototype, 'value').set.call(s, o.value); s.dispatchEvent(new Event('change', { bubbles: "
        "true })); return true; })()";
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, choose) == "true"; }, 30s)) << main_text(view);
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, click("form button", "Start an agent")) == "true"; }));
    const std::string report =
        "document.querySelector('[aria-label=\"Report of Write the notes\"] :is(h1,h2,h3,h4,h5,h6)')?.textContent";
    ASSERT_TRUE(eventually([&] { return text_of(view, report) == "Notes read"; }, 60s)) << main_text(view);

    // left and come back to: the report is the daemon's, not this screen's
    ASSERT_TRUE(show(view, "Tasks"));
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, report + " === undefined") == "true"; }));
    ASSERT_TRUE(show(view, "Agents & mission control"));
    ASSERT_TRUE(eventually([&] { return text_of(view, report) == "Notes read"; }, 30s)) << main_text(view);
    EXPECT_EQ(text_of(view,
                      "document.querySelector('[aria-label=\"Report of Write the notes\"] li strong')"
                      "?.textContent"),
              "parse");
    EXPECT_TRUE(main_has(view, "cost not reported"));
    EXPECT_EQ(inner_text(main_text(view)), "") << main_text(view);
    EXPECT_TRUE(save_snapshot(view, artefacts / "agents-kept.png"));

    ASSERT_TRUE(show(view, "Tasks"));
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, click(".task-card", "Write the notes")) == "true"; }));
    const std::string audit = "document.querySelector('[aria-label=\"Audit log\"]')?.innerText ?? ''";
    ASSERT_TRUE(eventually([&] { return text_of(view, audit).find("Agent finished") != std::string::npos; }, 30s))
        << text_of(view, audit);
    const std::string logged = text_of(view, audit);
    // who wrote a report stands apart from the report's own sentence
    EXPECT_NE(logged.find("Progress: Starting work · by an agent"), std::string::npos) << logged;
    EXPECT_EQ(inner_text(logged), "") << logged;
    EXPECT_EQ(logged.find("##"), std::string::npos) << logged;
    ShellSession::js(view, "document.querySelector('[aria-label=\"Audit log\"]')?.scrollIntoView()");
    EXPECT_TRUE(save_snapshot(view, artefacts / "audit-log.png"));

    ASSERT_TRUE(show(view, "Search"));
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, fill("#workspace-search", "notes")) == "true"; }));
    const std::string results = "document.querySelector('[aria-label=Results]')?.innerText ?? ''";
    // the task, and the changelog's entry of it in words
    ASSERT_TRUE(eventually(
        [&] {
          // searched again until the index has taken the entry in (it is written
          // to the index beside the request, not within it)
          ShellSession::js(view, click("form[role=search] button", "Search"));
          return text_of(view, results).find("Task created: Write the notes") != std::string::npos;
        },
        60s))
        << text_of(view, results);
    EXPECT_EQ(inner_text(text_of(view, results)), "") << text_of(view, results);
    // a report's hit reads as its plain lines, not its Markdown
    EXPECT_NE(text_of(view, results).find("parse the input"), std::string::npos) << text_of(view, results);
    EXPECT_EQ(text_of(view, results).find("**"), std::string::npos) << text_of(view, results);
    EXPECT_TRUE(save_snapshot(view, artefacts / "search-words.png"));
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace corvanta::desktop::shell
