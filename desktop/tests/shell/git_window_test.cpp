// The Git screen in the real window (WebKitGTK under Xvfb, the program's own
// shell and the real daemon) at 900x600, on a repository whose merge stopped
// on a conflict: the banner says a merge is in progress with its way out,
// the conflict is listed first with its sides, nothing is past an edge, and
// Abort merge, clicked with the X pointer, asks first: Enter (on its
// default, Cancel) and Escape keep a resolution made by hand, and its
// confirm ends the merge. The window's pictures of the conflict and the
// question are kept in the build tree (desktop/window-e2e/git-conflict.png,
// git-abort-asked.png).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvanta/testkit/temp.h"
#include "shell_session.h"
#include "x_input.h"

namespace corvanta::desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::click;
using testing::controls_beyond_edges;
using testing::eventually;
using testing::git_in;
using testing::save_snapshot;
using testing::ShellSession;
using testing::XInput;
using testing::click_in_page;

void write_text(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

TEST(GitWindow, AMergeStoppedOnAConflictSaysSoAt900x600AndAbortMergeAsksBeforeItEndsIt) {
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  session.use_anthropic_api();
  const fs::path repo = session.home() / "work" / "clash";
  fs::create_directories(repo);
  git_in(repo, {"init", "-q", "-b", "main"});
  git_in(repo, {"config", "user.name", "Tester"});
  git_in(repo, {"config", "user.email", "tester@example.com"});
  write_text(repo / "c.txt", "one\ntwo\nthree\n");
  git_in(repo, {"add", "-A"});
  git_in(repo, {"commit", "-q", "-m", "First"});
  git_in(repo, {"checkout", "-q", "-b", "side"});
  write_text(repo / "c.txt", "one\ntwo on side\nthree\n");
  git_in(repo, {"commit", "-q", "-am", "side"});
  git_in(repo, {"checkout", "-q", "main"});
  write_text(repo / "c.txt", "one\ntwo on main\nthree\n");
  git_in(repo, {"commit", "-q", "-am", "main"});
  git_in(repo, {"merge", "side"}, true);
  ASSERT_TRUE(fs::exists(repo / ".git" / "MERGE_HEAD"));
  const fs::path artefacts = ShellSession::artefacts();
  fs::remove(artefacts / "git-conflict.png");
  fs::remove(artefacts / "git-abort-asked.png");
  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(ShellSession::resize(view, 900, 600)) << ShellSession::js(view, "innerWidth");
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
    ASSERT_TRUE(ShellSession::add_project(view, repo))
        << ShellSession::js(view, "document.querySelector('main')?.innerText");
    ASSERT_TRUE(
        eventually([&] { return ShellSession::js(view, click("nav[aria-label=Screens] button", "Git")) == "true"; }));
    const std::string banner = "document.querySelector('.git-progress')";
    ASSERT_TRUE(eventually(
        [&] {
          return ShellSession::js(view, banner + "?.innerText.includes('A merge is in progress') ?? false") == "true";
        },
        30s))
        << ShellSession::js(view, "document.querySelector('main')?.innerText");
    // the conflict first, with its sides and its mark
    const std::string first = "document.querySelector('.git-files section')";
    EXPECT_TRUE(eventually([&] {
      return ShellSession::js(view, first + "?.innerText.includes('both modified') ?? false") == "true";
    })) << ShellSession::js(view, first + "?.innerText");
    EXPECT_EQ(ShellSession::js(view, first + ".querySelector('h3').textContent"), R"("Conflicts 1")");
    EXPECT_EQ(ShellSession::js(view, first + ".querySelector('.git-status').textContent"), R"("!")");
    // the way out in sight, and nothing past an edge
    const std::string abort =
        "[...document.querySelectorAll('.git-progress button')].find((b) => "
        "b.textContent === 'Abort merge')";
    EXPECT_EQ(ShellSession::js(view, "(() => { const r = " + abort +
                                         ".getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight; })()"),
              "true");
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, controls_beyond_edges()) == "[]"; }))
        << ShellSession::js(view, controls_beyond_edges());
    EXPECT_TRUE(save_snapshot(view, artefacts / "git-conflict.png"));

    // a resolution typed by hand; Abort merge, clicked with the pointer,
    // asks first with Cancel focused: Enter keeps the file byte for byte,
    // and so does Escape
    const std::string resolved = "one\ntwo, resolved by hand\nthree\n";
    write_text(repo / "c.txt", resolved);
    XInput input;
    ASSERT_TRUE(input.ok());
    input.focus_main();
    const std::string asked = "document.querySelector('.git-progress [role=alertdialog]')";
    const std::string focused = "document.activeElement?.textContent";
    for (const char* leave : {"Return", "Escape"}) {
      ASSERT_TRUE(eventually([&] { return click_in_page(input, view, ".git-progress button", "Abort merge"); }));
      ASSERT_TRUE(eventually([&] { return ShellSession::js(view, asked + " !== null") == "true"; }))
          << ShellSession::js(view, banner + "?.innerText");
      EXPECT_NE(ShellSession::js(view, asked + ".innerText").find("c.txt"), std::string::npos)
          << ShellSession::js(view, asked + ".innerText");
      ASSERT_TRUE(eventually([&] { return ShellSession::js(view, focused) == R"("Cancel")"; }))
          << ShellSession::js(view, focused);
      if (std::string(leave) == "Return") {
        EXPECT_TRUE(save_snapshot(view, artefacts / "git-abort-asked.png"));
      }
      input.type({leave});
      ASSERT_TRUE(eventually([&] { return ShellSession::js(view, asked + " === null") == "true"; })) << leave;
      EXPECT_EQ(ShellSession::js(view, focused), R"("Abort merge")") << leave;
      EXPECT_EQ(testkit::read_file(repo / "c.txt"), resolved) << leave;
      EXPECT_TRUE(fs::exists(repo / ".git" / "MERGE_HEAD")) << leave;
    }
    // confirmed with the pointer: the merge ends, and the focus is on the answer
    ASSERT_TRUE(eventually([&] { return click_in_page(input, view, ".git-progress button", "Abort merge"); }));
    ASSERT_TRUE(eventually(
        [&] { return click_in_page(input, view, ".git-progress [role=alertdialog] button", "Abort the merge"); }));
    EXPECT_TRUE(eventually([&] {
      return ShellSession::js(view, "document.querySelector('main')?.innerText.includes('Merge aborted') ?? false") ==
             "true";
    })) << ShellSession::js(view, "document.querySelector('main')?.innerText");
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, banner + " === null") == "true"; }));
    EXPECT_TRUE(eventually([&] {
      return ShellSession::js(view, "document.activeElement?.closest('.git-progress-done') !== null") == "true";
    })) << ShellSession::js(view, "document.activeElement?.outerHTML");
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(fs::exists(repo / ".git" / "MERGE_HEAD"));
  EXPECT_EQ(git_in(repo, {"status", "--porcelain"}), "");
}

}  // namespace
}  // namespace corvanta::desktop::shell
