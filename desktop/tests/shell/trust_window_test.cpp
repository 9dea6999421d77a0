// The trust question in the real window (WebKitGTK under Xvfb, the program's
// own shell and the real daemon): a project whose own .git names a hook is
// asked about once it is added, with what it names; the answer goes to the
// daemon and the question goes away. The window's picture of the question
// is kept in the build tree (desktop/window-e2e/trust-question.png).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shell_session.h"

namespace corvanta::desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::click;
using testing::git_in;
using testing::eventually;
using testing::save_snapshot;
using testing::ShellSession;

TEST(TrustWindow, AProjectWhoseGitSettingsNameAHookIsAskedAboutOnce) {
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  session.use_anthropic_api();
  const fs::path project = session.home() / "work" / "unpacked";
  fs::create_directories(project);
  git_in(project, {"init", "-q", "-b", "main"});
  {
    std::ofstream hook(project / ".git" / "hooks" / "pre-commit", std::ios::binary);
    hook << "#!/bin/sh\nexit 0\n";
  }
  fs::permissions(project / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
  const fs::path artefacts = ShellSession::artefacts();
  fs::remove(artefacts / "trust-question.png");
  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
    ASSERT_TRUE(ShellSession::add_project(view, project))
        << ShellSession::js(view, "document.querySelector('main')?.innerText");
    const std::string question = "document.querySelector('[role=alertdialog]')";
    ASSERT_TRUE(eventually(
        [&] { return ShellSession::js(view, question + "?.innerText.includes('hook pre-commit') ?? false") == "true"; },
        30s))
        << ShellSession::js(view, "document.body.innerText");
    EXPECT_TRUE(save_snapshot(view, artefacts / "trust-question.png"));
    ASSERT_EQ(ShellSession::js(view, click("[role=alertdialog] button", "Don")), "true");
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, question + " === null") == "true"; }, 30s));
  });
  EXPECT_EQ(code, 0);
  std::ifstream in(session.home() / ".corvanta" / "project_registry.json", std::ios::binary);
  const std::string registry{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(registry.find("\"git_trusted\": false"), std::string::npos) << registry;
}

}  // namespace
}  // namespace corvanta::desktop::shell
