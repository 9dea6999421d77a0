// A bot's file write that waits for the user, in the real window (WebKitGTK
// under Xvfb, the program's own shell, the real daemon, a local stand-in of
// the Messages API as the bot's model): a bot made as the Bots form makes
// it, in a project in the default autonomy mode, asks before it writes; the
// Bots screen names the bot, the tool and the file, nothing is written
// before the decision, and Approve writes it. The waiting call's
// screenshot is kept in the build tree (desktop/window-e2e/bot-approval.png)
// to look at.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "corvanta/testkit/anthropic_messages.h"
#include "shell_session.h"

namespace corvanta::desktop::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::click;
using testing::eventually;
using testing::fill;
using testing::save_snapshot;
using testing::ShellSession;

const std::string kWrite = R"({"path":"NOTES.md","content":"from the bot\n"})";

std::string read(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kShown = "document.querySelector('main')?.innerText";

TEST(BotWindow, ABotsFileWriteWaitsOnTheBotsScreenUntilApproved) {
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  // a write for the user's message, then a line once the call has its result
  testkit::HttpServer api;
  api.route_stream("POST", "/v1/messages", {{"Content-Type", "text/event-stream"}},
                   [](const testkit::HttpRequest& r, testkit::HttpStream& out) {
                     if (r.body.find("tool_result") != std::string::npos)
                       testkit::answer_anthropic_text(r, out, "The notes are written.");
                     else if (r.body.find("write the notes") != std::string::npos)
                       testkit::answer_anthropic_tool_use(r, out, "toolu_write", "write_file", kWrite);
                     else
                       testkit::answer_anthropic_text(r, out, "Ready.");
                   });
  session.use_anthropic_api(api.url());
  const fs::path project = session.home() / "work" / "demo";
  fs::create_directories(project);
  testkit::write_file(project / "README.md", "demo\n");
  const fs::path notes = project / "NOTES.md";
  const fs::path artefacts = ShellSession::artefacts();
  // an old screenshot left by an earlier run must not pass for this run's
  fs::remove(artefacts / "bot-approval.png");

  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
    ASSERT_TRUE(ShellSession::add_project(view, project)) << ShellSession::js(view, kShown);

    // the Bots screen from the sidebar, and a bot made with its form as it
    // comes: a name, nothing else
    ASSERT_TRUE(eventually([&] {
      return ShellSession::js(view, click("nav[aria-label=Screens] details.side-group.assist > button", "Bots")) ==
             "true";
    })) << ShellSession::js(view, "document.querySelector('nav[aria-label=Screens]')?.innerText");
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, click("main button", "New bot")) == "true"; }, 30s))
        << ShellSession::js(view, kShown);
    const std::string form = "main form[aria-label='New bot']";
    ASSERT_TRUE(eventually([&] {
      return ShellSession::js(view, fill(form + " input[id$='-name']", "Builder")) == "true";
    })) << ShellSession::js(view, kShown);
    ASSERT_EQ(ShellSession::js(view, click(form + " button[type=submit]", "Create bot")), "true");
    ASSERT_TRUE(
        eventually([&] { return ShellSession::js(view, kShown).find("Created Builder") != std::string::npos; }, 30s))
        << ShellSession::js(view, kShown);

    // a message to the bot, typed as the page's input events carry it and sent
    const std::string bot = "document.querySelector('main article[aria-label=Builder]')";
    const std::string message = bot + "?.querySelector('textarea[aria-label=\"Message to the bot\"]')";
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, message + " != null") == "true"; }))
        << ShellSession::js(view, kShown);
    ShellSession::js(view, "(() => { const t = " + message +
                               "; Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')"
                               ".set.call(t, 'write the notes'); t.dispatchEvent(new Event('input', { bubbles: true "
                               "})); })()");
    ASSERT_TRUE(eventually([&] {
      return ShellSession::js(view, bot + "?.querySelector('form.bot-send button[type=submit]')?.disabled") == "false";
    }));
    ASSERT_EQ(
        ShellSession::js(view, click("main article[aria-label=Builder] form.bot-send button[type=submit]", "Send")),
        "true");

    // the call waits on the Bots screen, naming the bot, the tool and the file
    const std::string asked = bot + "?.querySelector('li.bot-approval[aria-label=\"Builder asks to write NOTES.md\"]')";
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, asked + " != null") == "true"; }, 60s))
        << ShellSession::js(view, kShown);
    EXPECT_EQ(ShellSession::js(view, asked + ".querySelector('strong')?.textContent"), R"("Builder")");
    EXPECT_EQ(ShellSession::js(view, asked + ".querySelector('.bot-approval-tool')?.textContent"), R"("Write file")");
    EXPECT_EQ(ShellSession::js(view, asked + ".querySelector('.bot-approval-target code')?.textContent"),
              R"("NOTES.md")");
    // and it is in sight: the card's head lies inside the window
    EXPECT_EQ(ShellSession::js(view, "(() => { const r = " + asked +
                                         ".querySelector('.card-head').getBoundingClientRect(); return r.height > 0 "
                                         "&& r.top >= 0 && r.bottom <= innerHeight; })()"),
              "true");
    // nothing is written before the decision, and the model was asked once
    EXPECT_FALSE(fs::exists(notes));
    EXPECT_EQ(api.requests().size(), 1u);
    EXPECT_TRUE(save_snapshot(view, artefacts / "bot-approval.png"));

    ASSERT_EQ(
        ShellSession::js(
            view, click("main li.bot-approval button[aria-label='Approve: write NOTES.md (toolu_write)']", "Approve")),
        "true");
    EXPECT_TRUE(eventually([&] { return fs::exists(notes) && read(notes) == "from the bot\n"; }, 60s))
        << ShellSession::js(view, kShown);
    // the model reads the call's result and answers; the call waits no more
    EXPECT_TRUE(eventually(
        [&] {
          return ShellSession::js(view,
                                  "[...document.querySelectorAll('main [aria-label=\"Bot reply\"]')]"
                                  ".some((l) => l.textContent.includes('The notes are written.'))") == "true";
        },
        60s))
        << ShellSession::js(view, kShown);
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, asked + " == null") == "true"; }))
        << ShellSession::js(view, kShown);
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace corvanta::desktop::shell
