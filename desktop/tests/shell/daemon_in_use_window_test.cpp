// The daemon in use, in the real window (WebKitGTK under Xvfb, the
// program's own shell): a daemon started elsewhere before the window is
// named in the status line with its port, and the restart the user says yes
// to stops it and signs the window in to a daemon of its own. A screenshot
// is kept in the build tree (desktop/window-e2e/daemon-found.png).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "shell_session.h"

namespace corvanta::desktop::shell {
namespace {

using namespace std::chrono_literals;
using testing::click;
using testing::eventually;
using testing::save_snapshot;
using testing::ShellSession;

TEST(DaemonInUseWindow, ADaemonFoundRunningIsNamedAndReplacedOnlyWhenTheUserSaysSo) {
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  const auto port = session.daemon_port();
  testkit::Program found(testkit::Program::daemon_path(), {"--port", std::to_string(port)},
                         {{"HOME", session.home().path().string()},
                          {"XDG_CONFIG_HOME", (session.home() / "config").string()},
                          {"NO_COLOR", "1"}});
  ASSERT_TRUE(found.wait_for_port(static_cast<std::uint16_t>(port + 1), 30s)) << found.output();

  session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << "not signed in: " << *status;
    const std::string origin = "document.querySelector('#daemon-origin')?.textContent ?? ''";
    ASSERT_TRUE(eventually([&] {
      return ShellSession::js(view, origin).find("not started by this window") != std::string::npos;
    })) << ShellSession::js(view, "document.querySelector('footer')?.textContent");
    EXPECT_NE(ShellSession::js(view, origin).find(fmt::format("port {}", port)), std::string::npos)
        << ShellSession::js(view, origin);
    EXPECT_TRUE(save_snapshot(view, ShellSession::artefacts() / "daemon-found.png"));

    ASSERT_EQ(ShellSession::js(view, click("footer button", "Restart")), "true");
    ASSERT_TRUE(eventually([&] {
      return ShellSession::js(view, click("[role=alertdialog] button", "Stop it and start this window's own")) == "true";
    }));
    EXPECT_TRUE(found.wait_exit(20s)) << "the daemon found running still runs";
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, origin) == "\"\""; }, 30s))
        << ShellSession::js(view, origin);
    EXPECT_EQ(ShellSession::not_signed_in(view), std::nullopt);
  });
}

}  // namespace
}  // namespace corvanta::desktop::shell
