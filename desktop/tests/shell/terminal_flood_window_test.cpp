// A long flood of coloured output in the real window's terminal: the
// program waits for the screen, so the terminal library is never handed
// more than it can take and loses nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "corvanta/testkit/temp.h"
#include "shell_session.h"

namespace corvanta::desktop::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::click;
using testing::eventually;
using testing::json_text;
using testing::ShellSession;

// Opens a project and a terminal through the page's own controls, types one shell command into it
// and polls the page until the command's last line is drawn. The typing goes through a script
// built here, which sends an input event to the focused pane's hidden textarea and yields false
// when no pane has focus. A counter hooked into the page's console before the typing supplies the
// final verdict.
std::string type_in_terminal(const std::string& text) {
  return "(() => { const t = document.querySelector('.term-pane.focused .xterm-helper-textarea'); if (!t) return false; "
         "t.dispatchEvent(new InputEvent('input', { data: " +
         json_text(text) + ", inputType: 'insertText', bubbles: true })); return true; })()";
}

TEST(TerminalFloodWindow, ALongColouredFloodIsShownWithNothingDiscarded) {
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  session.use_anthropic_api();
  const fs::path project = session.home() / "work" / "flood";
  fs::create_directories(project);
  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
    ASSERT_TRUE(ShellSession::add_project(view, project));
    ASSERT_TRUE(eventually(
        [&] { return ShellSession::js(view, click("nav[aria-label=Screens] button", "Terminals")) == "true"; }));
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, click("main button", "New terminal")) == "true"; }));
    ASSERT_TRUE(eventually(
        [&] {
          // The result comes back as JSON, so a string keeps its quotes while a boolean is bare.
          return ShellSession::js(view, "document.querySelector('[aria-label=\"Terminal 1 state\"]')?.textContent") ==
                 R"("running")";
        },
        30s));
    // what the page reports of lost output
    ShellSession::js(view,
                     "(() => { window.lostOutput = 0; for (const k of ['error', 'warn']) { const f = console[k]; "
                     "console[k] = (...a) => { if (a.some((x) => String(x?.message ?? x).includes('discarded'))) "
                     "window.lostOutput++; f(...a); }; } window.floodStarted = performance.now(); return true; })()");
    // printf reuses its format for each argument, so every line carries seven coloured words; head
    // ends the otherwise endless yes after 120,000,000 bytes. The sum keeps the echoed command
    // from containing FLOOD-42, so that text appears only once the shell runs the echo. The
    // trailing carriage return acts as Enter.
    ASSERT_EQ(ShellSession::js(view, type_in_terminal("yes \"$(printf '\\e[3%dmcolour\\e[0m text ' 1 2 3 4 5 6 7)\" | "
                                                      "head -c 120000000; echo FLOOD-$((40+2))\r")),
              "true");
    // The marker is printed after the flood, so seeing it means the terminal has worked through
    // the output before it.
    EXPECT_TRUE(eventually(
        [&] {
          return ShellSession::js(
                     view,
                     "document.querySelector('.term-pane.focused .xterm-rows')?.textContent.includes('FLOOD-42')") ==
                 "true";
        },
        300s));
    std::cerr << "took " << ShellSession::js(view, "performance.now() - window.floodStarted") << " ms, lost "
              << ShellSession::js(view, "window.lostOutput") << "\n";
    EXPECT_EQ(ShellSession::js(view, "window.lostOutput"), "0");
  });
  // A failed ASSERT inside the lambda returns only from the lambda, so this check still runs.
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace corvanta::desktop::shell
