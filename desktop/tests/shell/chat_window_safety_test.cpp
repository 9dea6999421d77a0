// What a model's turn shows in the real window (WebKitGTK under Xvfb, the
// program's own shell, the real daemon, a local stand-in of the Messages
// API): an approval card names the tool and the file it writes before the
// content, in sight without scrolling; an answer's image is a link, and
// nothing is fetched from the image's address, neither for the answer nor
// for an <img> put into the page. Their screenshots are kept in the build
// tree (desktop/window-e2e/approval-write.png and answer-image.png) to look
// at.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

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
using testing::json_text;
using testing::save_snapshot;
using testing::ShellSession;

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
  explicit StandInModel(const std::string& image = "") {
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
  StandInModel model;
  session.use_anthropic_api(model.api.url());
  const fs::path project = session.home() / "work" / "hooked";
  fs::create_directories(project / ".git" / "hooks");
  const fs::path artefacts = ShellSession::artefacts();
  fs::remove(artefacts / "approval-write.png");

  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
    ASSERT_TRUE(ShellSession::add_project(view, project)) << ShellSession::js(view, kShown);
    ASSERT_TRUE(ShellSession::send_in_new_session(view, "Please set up the hook")) << ShellSession::js(view, kShown);
    const std::string card = "document.querySelector('section.chat-approval-card.pending')";
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, card + " !== null") == "true"; }, 60s))
        << ShellSession::js(view, kShown);
    EXPECT_EQ(ShellSession::js(view, "document.querySelector('.chat-autonomy-picker select')?.value"), R"("SemiAuto")");
    EXPECT_EQ(ShellSession::js(view, card + ".getAttribute('aria-label')"),
              R"("Approval: write .git/hooks/pre-commit")");
    EXPECT_EQ(ShellSession::js(view, card + ".querySelector('.chat-approval-target')?.innerText"),
              R"("File .git/hooks/pre-commit")");
    const std::string content = card + ".querySelector('pre[aria-label=Content]')";
    EXPECT_EQ(ShellSession::js(view, content + "?.textContent"), json_text(hook()));
    // the content is longer than its box, which scrolls
    EXPECT_EQ(ShellSession::js(view, content + ".scrollHeight > " + content + ".clientHeight + 100"), "true");

    // the texts as laid out and drawn, whatever holds them: the tool's
    // title, then the file, then the content's first line, each inside the
    // card and on the screen where it is laid out (nothing above it, no box
    // it lies in scrolled), the page as the window shows it
    const std::string layout = R"js(((c) => {
      const all = c.getBoundingClientRect();
      const place = (text) => {
        const walk = document.createTreeWalker(c, NodeFilter.SHOW_TEXT);
        for (let n = walk.nextNode(); n; n = walk.nextNode()) {
          const i = n.data.indexOf(text);
          if (i < 0) continue;
          const range = document.createRange();
          range.setStart(n, i);
          range.setEnd(n, i + text.length);
          const r = range.getBoundingClientRect();
          const at = document.elementFromPoint(r.left + Math.min(r.width, 20) / 2, r.top + r.height / 2);
          const seen = at !== null && at.contains(n) && r.top >= all.top && r.bottom <= all.bottom &&
                       r.left >= all.left && r.right <= all.right && r.top >= 0 && r.bottom <= innerHeight;
          return { top: r.top - all.top, bottom: r.bottom - all.top, seen };
        }
        return { missing: true };
      };
      const tool = place('Write file'), file = place('.git/hooks/pre-commit'), body = place('echo step 0 ');
      return { order: tool.bottom <= file.top && file.bottom <= body.top,
               tool: tool.seen, file: file.seen, body: body.seen, at: [tool, file, body] };
    }))js"
                               "(" +
                               card + ")";
    const std::string placed = ShellSession::js(view, layout);
    for (const char* holds : {R"("order":true)", R"("tool":true)", R"("file":true)", R"("body":true)"})
      EXPECT_NE(placed.find(holds), std::string::npos) << holds << " in " << placed;
    EXPECT_TRUE(save_snapshot(view, artefacts / "approval-write.png"));

    ASSERT_EQ(
        ShellSession::js(
            view, click("section.chat-approval-card.pending button[aria-label='Deny: write .git/hooks/pre-commit']")),
        "true");
    const std::string answers =
        "[...document.querySelectorAll('[aria-label=Answer]')].map((a) => a.textContent).join('|')";
    EXPECT_TRUE(eventually(
        [&] { return ShellSession::js(view, answers).find("Left the hook alone.") != std::string::npos; }, 60s))
        << ShellSession::js(view, kShown);
    EXPECT_NE(ShellSession::js(view, "document.querySelector('section.chat-approval-card.denied')?.innerText ?? ''")
                  .find("Denied"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(project / ".git" / "hooks" / "pre-commit"));
  });
  EXPECT_EQ(code, 0);
}

// An answer with an image on a local server that records what it is asked
// for, named localhost (an image policy that let the window's local
// servers in would let this one in too): the answer shows a link to it and
// the server is asked for nothing; an <img> a script puts into the page is
// refused by the window's policy as well, while a fetch from the same page
// reaches the same server.
TEST(ChatWindow, AnAnswersImageIsALinkAndNothingIsFetchedFromItsAddress) {
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  testkit::HttpServer remote;
  remote.route_prefix("GET", "/", [](const testkit::HttpRequest&) {
    return testkit::HttpResponse{200, {{"Content-Type", "image/png"}, {"Access-Control-Allow-Origin", "*"}}, kPixel};
  });
  // what the window asked the server for, besides the fetch that shows it can
  auto asked = [&](bool reach) {
    std::string paths;
    for (const auto& r : remote.requests())
      if ((r.path == "/reachable") == reach) paths += r.target + " ";
    return paths;
  };
  const std::string origin = fmt::format("http://localhost:{}", remote.port());
  const std::string image = origin + "/leak.png?secret=abc";
  StandInModel model(image);
  session.use_anthropic_api(model.api.url());
  const fs::path project = session.home() / "work" / "pictured";
  fs::create_directories(project);
  const fs::path artefacts = ShellSession::artefacts();

  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
    ASSERT_TRUE(ShellSession::add_project(view, project)) << ShellSession::js(view, kShown);
    ASSERT_TRUE(ShellSession::send_in_new_session(view, "Show me the picture")) << ShellSession::js(view, kShown);
    const std::string answer = "[...document.querySelectorAll('[aria-label=Answer]')].pop()";
    ASSERT_TRUE(eventually(
        [&] { return ShellSession::js(view, answer + "?.textContent ?? ''").find("Here it is:") != std::string::npos; },
        60s))
        << ShellSession::js(view, kShown);
    EXPECT_EQ(ShellSession::js(view, answer + ".querySelectorAll('img').length"), "0");
    const std::string link = answer + ".querySelector('a.remote-image')";
    EXPECT_EQ(ShellSession::js(view, link + "?.textContent"),
              json_text(fmt::format("Image: x (localhost:{}, not loaded: opens in the browser)", remote.port())));
    EXPECT_EQ(ShellSession::js(view, link + "?.getAttribute('href')"), json_text(image));
    EXPECT_TRUE(save_snapshot(view, artefacts / "answer-image.png"));

    // the window reaches the server at that address (a fetch is allowed)...
    ShellSession::js(view, "void fetch(" + json_text(origin + "/reachable") + ")");
    ASSERT_TRUE(eventually([&] { return !asked(true).empty(); })) << "the window cannot reach " << origin;
    // ...but an image from it does not load, whoever adds it
    ShellSession::js(view,
                     "(() => { window.injected = 'waiting'; const i = new Image();"
                     " i.onload = () => { window.injected = 'loaded'; };"
                     " i.onerror = () => { window.injected = 'refused'; };"
                     " i.src = " +
                         json_text(origin + "/injected.png") + "; document.body.append(i); })()");
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, "window.injected") != R"("waiting")"; }));
    EXPECT_EQ(ShellSession::js(view, "window.injected"), R"("refused")");
    EXPECT_EQ(asked(false), "");
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace corvanta::desktop::shell
