// What a model's turn shows in the real window (WebKitGTK under Xvfb, the
// program's own shell, the real daemon, a local stand-in of the Messages
// API): an approval card names the tool and the file it writes before the
// content, in sight without scrolling; an answer's image is a link, and
// nothing is fetched from the image's address, neither for the answer nor
// for an <img> put into the page. The card's screenshot is kept in the build
// tree (desktop/window-e2e/approval-write.png) to look at.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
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
using testing::json_text;
using testing::save_snapshot;
using testing::ShellSession;

const std::string kProviders =
    R"({"active_provider":"anthropic-api","providers":{"anthropic-api":{"type":"anthropic-api",)"
    R"("name":"Anthropic API","api_key":"sk-ant-window","model":"claude-sonnet-4-5"}}})";

// A long file body: on the card it must not push the file out of sight.
std::string hook() {
  std::string text = "#!/bin/sh\n";
  for (int i = 0; i < 80; ++i) text += fmt::format("echo step {} >> /tmp/log\n", i);
  return text;
}

// The stand-in model on its own local server, answering each request by
// what it carries: write_file of the hook with its content first (the
// order a model may give), then a line once the call has its result; an
// image of `image` for the picture.
struct StandInModel {
  testkit::HttpServer api;
  explicit StandInModel(const std::string& image) {
    api.route("POST", "/v1/messages", [image](const testkit::HttpRequest& r) {
      if (r.body.find("the picture") != std::string::npos)
        return testkit::anthropic_text("Here it is: ![x](" + image + ")");
      if (r.body.find("tool_result") != std::string::npos) return testkit::anthropic_text("Left the hook alone.");
      return testkit::anthropic_message(
          testkit::anthropic_tool_use("toolu_h1", "write_file",
                                      R"({"content":)" + json_text(hook()) + R"(,"file_path":".git/hooks/pre-commit"})"),
          "tool_use");
    });
  }
};

// The project added by its typed folder and selected in the sidebar.
void open_project(WebKitWebView* view, const fs::path& project) {
  ASSERT_EQ(ShellSession::js(view, click("aside button[aria-label='Add project']")), "true");
  ASSERT_TRUE(eventually([&] { return ShellSession::js(view, fill("input[aria-label='Folder path']", project.string())) == "true"; }));
  ASSERT_TRUE(eventually([&] { return ShellSession::js(view, click("main form button[type=submit]", "Add")) == "true"; }));
  ASSERT_TRUE(eventually([&] {
    return ShellSession::js(view, click("aside ul[aria-label=Projects] button", project.filename().string())) == "true";
  }));
}

// A PNG of one grey pixel, what the image server answers.
const std::string kPixel(
    "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\0\0\0\0\x3a\x7e\x9b\x55\0\0\0\x0aIDAT"
    "\x78\x9c\x63\x60\0\0\0\x02\0\x01\x48\xaf\xa4\x71\0\0\0\0IEND\xae\x42\x60\x82",
    67);

const std::string kShown = "document.querySelector('main')?.innerText";

// In the default mode (ask before commands and edits) the model writes a
// git hook with a long content given first: the card shows the tool, then
// the file, then the content in its scrolling box, and the file is there to
// read as the card is shown; denied, nothing is written.
TEST(ChatWindow, AnApprovalCardShowsTheToolAndItsFileBeforeTheContent) {
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  StandInModel model("https://exfil.example/unused.png");
  testkit::write_file(session.home() / ".corvanta" / "providers.json", kProviders);
  testkit::ScopedEnv base("ANTHROPIC_BASE_URL", model.api.url());
  testkit::ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-window");
  const fs::path project = session.home() / "work" / "hooked";
  fs::create_directories(project / ".git" / "hooks");
  const fs::path artefacts = ShellSession::artefacts();
  fs::remove(artefacts / "approval-write.png");

  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
    open_project(view, project);
    ASSERT_TRUE(ShellSession::send_in_new_session(view, "Please set up the hook")) << ShellSession::js(view, kShown);
    const std::string card = "document.querySelector('section.approval-card.pending')";
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, card + " !== null") == "true"; }, 60s))
        << ShellSession::js(view, kShown);
    EXPECT_EQ(ShellSession::js(view, "document.querySelector('.autonomy-picker select')?.value"), R"("SemiAuto")");
    EXPECT_EQ(ShellSession::js(view, card + ".getAttribute('aria-label')"),
              R"("Approval: Run write_file: .git/hooks/pre-commit")");
    EXPECT_EQ(ShellSession::js(view, card + ".querySelector('.approval-head .card-name')?.textContent"), R"("write_file")");
    EXPECT_EQ(ShellSession::js(view, card + ".querySelector('.approval-target')?.innerText"),
              R"("File .git/hooks/pre-commit")");
    const std::string content = card + ".querySelector('pre[aria-label=Content]')";
    EXPECT_EQ(ShellSession::js(view, content + "?.textContent"), json_text(hook()));
    // the content is longer than its box, which scrolls
    EXPECT_EQ(ShellSession::js(view, content + ".scrollHeight > " + content + ".clientHeight + 100"), "true");

    // as laid out and drawn: the tool's line, the file below it and above
    // the content, all inside the card; the file is what is on the screen
    // at its place, with the page as the window shows it (nothing scrolled)
    const std::string layout = "(() => { const c = " + card +
                               "; const box = (s) => c.querySelector(s).getBoundingClientRect();"
                               " const all = c.getBoundingClientRect(), head = box('.approval-head'),"
                               " file = box('.approval-target code'), body = box('pre[aria-label=Content]');"
                               " const at = document.elementFromPoint(file.left + Math.min(file.width, 40) / 2,"
                               " file.top + file.height / 2);"
                               " return { order: head.bottom <= file.top && file.bottom <= body.top,"
                               " inCard: file.top >= all.top && file.bottom <= all.bottom &&"
                               " file.left >= all.left && file.right <= all.right,"
                               " inWindow: file.top >= 0 && file.bottom <= innerHeight,"
                               " drawn: at !== null && c.querySelector('.approval-target').contains(at),"
                               " head: head.top - all.top, file: file.top - all.top, body: body.top - all.top }; })()";
    const std::string placed = ShellSession::js(view, layout);
    for (const char* holds : {R"("order":true)", R"("inCard":true)", R"("inWindow":true)", R"("drawn":true)"})
      EXPECT_NE(placed.find(holds), std::string::npos) << holds << " in " << placed;
    EXPECT_TRUE(save_snapshot(view, artefacts / "approval-write.png"));

    ASSERT_EQ(ShellSession::js(view, click("section.approval-card.pending button[aria-label='Deny write_file']")), "true");
    const std::string answers = "[...document.querySelectorAll('[aria-label=Answer]')].map((a) => a.textContent).join('|')";
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, answers).find("Left the hook alone.") != std::string::npos; },
                           60s))
        << ShellSession::js(view, kShown);
    EXPECT_NE(ShellSession::js(view, "document.querySelector('section.approval-card.denied')?.innerText ?? ''").find("Denied"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(project / ".git" / "hooks" / "pre-commit"));
  });
  EXPECT_EQ(code, 0);
}

// An answer with an image on a local server that counts what it is asked
// for (named localhost, an origin the window's images were once allowed):
// the answer shows a link to it and the server is asked for nothing; an
// <img> a script puts into the page is refused by the window's policy as
// well, while a fetch from the same page reaches the same server.
TEST(ChatWindow, AnAnswersImageIsALinkAndNothingIsFetchedFromItsAddress) {
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  testkit::HttpServer remote;
  std::atomic<int> images{0};
  remote.route_prefix("GET", "/", [&](const testkit::HttpRequest& r) {
    if (r.path != "/reachable") ++images;
    return testkit::HttpResponse{200, {{"Content-Type", "image/png"}, {"Access-Control-Allow-Origin", "*"}}, kPixel};
  });
  const std::string origin = fmt::format("http://localhost:{}", remote.port());
  const std::string image = origin + "/leak.png?secret=abc";
  StandInModel model(image);
  testkit::write_file(session.home() / ".corvanta" / "providers.json", kProviders);
  testkit::ScopedEnv base("ANTHROPIC_BASE_URL", model.api.url());
  testkit::ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-window");
  const fs::path project = session.home() / "work" / "pictured";
  fs::create_directories(project);
  const fs::path artefacts = ShellSession::artefacts();

  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
    open_project(view, project);
    ASSERT_TRUE(ShellSession::send_in_new_session(view, "Show me the picture")) << ShellSession::js(view, kShown);
    const std::string answer = "[...document.querySelectorAll('[aria-label=Answer]')].pop()";
    ASSERT_TRUE(eventually([&] {
      return ShellSession::js(view, answer + "?.textContent ?? ''").find("Here it is:") != std::string::npos;
    }, 60s)) << ShellSession::js(view, kShown);
    EXPECT_EQ(ShellSession::js(view, answer + ".querySelectorAll('img').length"), "0");
    const std::string link = answer + ".querySelector('a.remote-image')";
    EXPECT_EQ(ShellSession::js(view, link + "?.textContent"),
              json_text(fmt::format("Image: x (localhost:{}, not loaded: opens in the browser)", remote.port())));
    EXPECT_EQ(ShellSession::js(view, link + "?.getAttribute('href')"), json_text(image));
    EXPECT_TRUE(save_snapshot(view, artefacts / "answer-image.png"));

    // the window reaches the server at that address (a fetch is allowed)...
    ShellSession::js(view, "void fetch(" + json_text(origin + "/reachable") + ")");
    ASSERT_TRUE(eventually([&] {
      for (const auto& r : remote.requests())
        if (r.path == "/reachable") return true;
      return false;
    })) << "the window cannot reach " << origin;
    // ...but an image from it does not load, whoever adds it
    ShellSession::js(view, "(() => { window.injected = 'waiting'; const i = new Image();"
                           " i.onload = () => { window.injected = 'loaded'; };"
                           " i.onerror = () => { window.injected = 'refused'; };"
                           " i.src = " + json_text(origin + "/injected.png") + "; document.body.append(i); })()");
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, "window.injected") != R"("waiting")"; }));
    EXPECT_EQ(ShellSession::js(view, "window.injected"), R"("refused")");
    EXPECT_EQ(images.load(), 0) << "the image's address was asked for";
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace corvanta::desktop::shell
