// The front end in the real window (WebKitGTK under Xvfb, the program's own
// shell and context): the page starts the real daemon through
// start_local_daemon and signs in, and one chat message goes to a local
// stand-in of the Messages API and comes back rendered as markdown. A
// screenshot of the window is kept in the build tree
// (desktop/window-e2e/window.png) to look at, and written as the README's
// picture when CORVANTA_README_PICTURE names its path.
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "corvanta/testkit/anthropic_messages.h"
#include "shell_session.h"
#include "x_input.h"

namespace corvanta::desktop::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::eventually;
using testing::json_text;
using testing::on_main_value;
using testing::click;
using testing::ShellSession;
using testing::save_snapshot;
using testing::window_pixels;

// Whether the rectangle holds anything but the page's background (#0d0d0d).
bool drawn_in(GdkPixbuf* shot, int x0, int y0, int x1, int y1) {
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_read_pixels(shot);
  for (int y = y0; y < std::min(y1, gdk_pixbuf_get_height(shot)); ++y)
    for (int x = x0; x < std::min(x1, gdk_pixbuf_get_width(shot)); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      if (p[0] != 0x0d || p[1] != 0x0d || p[2] != 0x0d) return true;
    }
  return false;
}

// (JSON text: the stand-in sends it as it stands)
const std::string kAnswer =
    R"(## The plan\n\nThree steps, **in order**: read the notes, write the parser, run `ctest`.\n\n)"
    R"(```python\ndef parse(text):\n    return text.splitlines()\n```)";

TEST(ChatWindow, ThePageSignsInAndAMessageComesBackAsMarkdown) {
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  testkit::HttpServer api;
  testkit::route_anthropic_text(api, kAnswer);
  session.use_anthropic_api(api.url());
  const fs::path project = session.home() / "work" / "demo";
  fs::create_directories(project);

  const fs::path artefacts = ShellSession::artefacts();
  // an old screenshot left by an earlier run must not pass for this run's
  fs::remove(artefacts / "window.png");
  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    // the page from the asset table started the daemon and signed in
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
    EXPECT_EQ(ShellSession::js(view, "location.href"), R"("corvanta://localhost/index.html")");

    // the project by its typed folder
    ASSERT_TRUE(ShellSession::add_project(view, project))
        << ShellSession::js(view, "document.querySelector('main')?.innerText");
    // a new session from the sidebar, which opens the chat; the question
    // typed as the page's input events carry it, then sent with Enter
    const std::string shown = "document.querySelector('main')?.innerText";
    ASSERT_TRUE(ShellSession::send_in_new_session(view, "What is the plan?")) << ShellSession::js(view, shown);

    // the answer, rendered: a heading, bold text and inline code
    const std::string answer = "[...document.querySelectorAll('[aria-label=Answer]')].pop()";
    EXPECT_TRUE(eventually(
        [&] { return ShellSession::js(view, answer + "?.querySelector('h2')?.textContent") == R"("The plan")"; }, 60s))
        << ShellSession::js(view, shown);
    EXPECT_EQ(ShellSession::js(view, answer + ".querySelector('strong')?.textContent"), R"("in order")");
    EXPECT_EQ(ShellSession::js(view, answer + ".querySelector('code')?.textContent"), R"("ctest")");
    // and the code block highlighted
    EXPECT_TRUE(eventually([&] {
      return ShellSession::js(view, answer + ".querySelector('pre.code .hljs-keyword')?.textContent") == R"("def")";
    })) << ShellSession::js(view, answer + ".innerHTML");
    EXPECT_EQ(
        ShellSession::js(view, "[...document.querySelectorAll('[aria-label=\"Your message\"]')].pop()?.textContent"),
        R"("What is the plan?")");
    // the model got what was typed, from the provider set in HOME
    int turns = 0;
    for (const auto& r : api.requests()) {
      if (r.body.find("What is the plan?") == std::string::npos) continue;
      ++turns;
      EXPECT_EQ(r.header("x-api-key"), "sk-ant-window");
    }
    EXPECT_EQ(turns, 1);

    // the turn ends, and the answer is on the screen below the question
    // (the left half of the conversation, right of the sidebar, where
    // answers go): kept as the
    // screenshot
    EXPECT_TRUE(eventually(
        [&] {
          return ShellSession::js(view, "document.querySelector('button[aria-label=\"Send the message\"]') !== null") ==
                 "true";
        },
        30s));
    EXPECT_TRUE(eventually([&] {
      return on_main_value([&] {
        GdkPixbuf* shot = window_pixels();
        if (shot == nullptr) return false;
        const bool answered = drawn_in(shot, 300, 160, 700, 400);
        if (answered) gdk_pixbuf_save(shot, (artefacts / "window.png").c_str(), "png", nullptr, nullptr);
        g_object_unref(shot);
        return answered;
      });
    })) << "the answer did not appear on the screen";
    EXPECT_TRUE(fs::exists(artefacts / "window.png"));

    // the README's picture, when asked for (the readme-picture target
    // names docs/window.png): taken once the daemon has named the session
    // after its question and counted it, and once two captures
    // in a row are the same, so that no half-drawn frame is kept
    const char* picture = std::getenv("CORVANTA_README_PICTURE");
    if (picture == nullptr || *picture == '\0') return;
    const std::string named =
        "(() => { const r = document.querySelector('aside .session-row'); "
        "return !!r && r.innerText.includes('What is the plan?') && r.innerText.includes('1 question'); })()";
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, named) == "true"; }, 30s))
        << ShellSession::js(view, "document.querySelector('aside')?.innerText");
    const fs::path target = fs::absolute(picture);
    const fs::path part = fs::path(target).concat(".part");
    std::string previous;
    std::string failure;
    EXPECT_TRUE(eventually([&] {
      return on_main_value([&] {
        GdkPixbuf* shot = window_pixels();
        if (shot == nullptr) return false;
        std::string pixels(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(shot)),
                           gdk_pixbuf_get_byte_length(shot));
        bool kept = false;
        if (pixels == previous) {
          GError* error = nullptr;
          kept = gdk_pixbuf_save(shot, part.c_str(), "png", &error, nullptr) != FALSE;
          if (error != nullptr) {
            failure = error->message;
            g_error_free(error);
          }
        }
        previous = std::move(pixels);
        g_object_unref(shot);
        return kept;
      });
    })) << "no steady picture of the window was saved to "
        << part << ": " << failure;
    std::error_code ec;
    fs::rename(part, target, ec);
    EXPECT_FALSE(ec) << "the picture could not be moved to " << target << ": " << ec.message();
  });
  EXPECT_EQ(code, 0);
}

// What is typed in the composer and not sent stays with the session in the
// real window too: over another screen, a session opened again and a reload
// of the page (WebKitGTK keeps the page's storage for the asset scheme),
// and what is typed after the reload goes on from its end.
TEST(ChatWindow, ADraftStaysThroughAnotherScreenAndAReload) {
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  testkit::HttpServer api;
  testkit::route_anthropic_text(api, "Noted.");
  session.use_anthropic_api(api.url());
  const fs::path project = session.home() / "work" / "drafts";
  fs::create_directories(project);
  const fs::path artefacts = ShellSession::artefacts();
  fs::remove(artefacts / "window-draft.png");
  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
    ASSERT_TRUE(ShellSession::add_project(view, project));
    const std::string shown = "document.querySelector('main')?.innerText";
    ASSERT_TRUE(ShellSession::send_in_new_session(view, "first question")) << ShellSession::js(view, shown);
    const std::string row = "aside .session-row";
    ASSERT_TRUE(eventually(
        [&] {
          return ShellSession::js(view, click(row, "first question")) == "true" &&
                 ShellSession::js(view, "document.querySelector('button[aria-label=\"Send the message\"]') !== null") ==
                     "true";
        },
        60s))
        << ShellSession::js(view, shown);

    const std::string composer = "document.querySelector('form[aria-label=Message] textarea')";
    const std::string draft = "half a thought";
    ShellSession::js(view, "(() => { const t = " + composer +
                               "; Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(t, " +
                               json_text(draft) + "); t.dispatchEvent(new Event('input', { bubbles: true })); })()");
    const auto holds_draft = [&] { return ShellSession::js(view, composer + "?.value") == json_text(draft); };
    ASSERT_TRUE(eventually(holds_draft));

    // another screen, then the session again from the sidebar
    ASSERT_TRUE(
        eventually([&] { return ShellSession::js(view, click("nav[aria-label=Screens] button", "Tasks")) == "true"; }));
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, composer + " === null") == "true"; }));
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, click(row, "first question")) == "true"; }));
    EXPECT_TRUE(eventually(holds_draft)) << ShellSession::js(view, composer + "?.value");

    // a reload of the page: signed in again, on the same session, with the
    // draft. The page before the reload is told from the one after it by a
    // mark only it has: until the mark is gone, every answer is the old page's.
    ShellSession::js(view, "(() => { window.beforeReload = true; location.reload(); return true; })()");
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, "window.beforeReload === undefined") == "true"; }, 60s));
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
    EXPECT_TRUE(eventually(holds_draft, 60s)) << ShellSession::js(view, composer + "?.value");
    // ready to type on: a key pressed on the window's keyboard goes after
    // the draft (the caret at its end). The window is given the X server's
    // focus first (with no window manager the server's focus is wherever
    // the pointer is); the page, focused anew then, may take a key pressed
    // meanwhile on its body: the key is pressed again only while every key
    // seen went elsewhere than the composer, so no key is typed twice.
    testing::XInput keys;
    ASSERT_TRUE(keys.ok());
    ShellSession::js(view,
                     "(() => { window.keysSeen = []; document.addEventListener('keydown', (e) => "
                     "window.keysSeen.push(e.target?.id || e.target?.tagName), true); return true; })()");
    keys.focus_main();
    const auto composer_ready = [&] {
      return ShellSession::js(view, "document.hasFocus() && document.activeElement?.id === 'chat-input'") == "true";
    };
    const auto landed = [&] { return ShellSession::js(view, "window.keysSeen.includes('chat-input')") == "true"; };
    ASSERT_TRUE(eventually([&] {
      if (!composer_ready()) return false;
      keys.type({"x"});
      return eventually(landed, 5s);
    })) << ShellSession::js(view, "JSON.stringify(window.keysSeen)");
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, composer + "?.value") == json_text(draft + "x"); }))
        << ShellSession::js(view, composer + "?.value");
    // the page as it stands: the window's pixels may still be those drawn
    // before the reload's first paint
    EXPECT_TRUE(save_snapshot(view, artefacts / "window-draft.png"));
  });
  EXPECT_EQ(code, 0);
}

// PATH without the folders that hold a claude command.
std::string path_without_claude() {
  const char* path = std::getenv("PATH");
  std::string kept;
  std::string_view rest = path == nullptr ? "" : path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    std::error_code ec;
    if (dir.empty() || fs::exists(fs::path(dir) / "claude", ec)) continue;
    kept += (kept.empty() ? "" : ":") + dir;
  }
  return kept;
}

// The default provider is the Claude CLI, which is not installed, and an
// Anthropic provider with its key is set up beside it: in the real window a
// new session says so above the composer, and its one button moves the
// session (and new turns) to the provider that can answer.
TEST(ChatWindow, ANewSessionOnADefaultThatCannotAnswerSaysSoAndOneClickMovesIt) {
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  testkit::HttpServer api;
  testkit::route_anthropic_text(api, "Answered by the API.");
  testkit::write_file(session.home() / ".corvanta" / "providers.json",
                      R"({"active_provider":"claude-max","providers":{)"
                      R"("claude-max":{"type":"claude-max","name":"Claude Max","enabled":true},)"
                      R"("my-anthropic":{"type":"anthropic","name":"My Anthropic","api_key":"sk-ant-mine",)"
                      R"("model":"claude-sonnet-4-5","enabled":true}}})");
  testkit::ScopedEnv base("ANTHROPIC_BASE_URL", api.url());
  testkit::ScopedEnv path("PATH", path_without_claude());
  const fs::path project = session.home() / "work" / "pick";
  fs::create_directories(project);
  const fs::path artefacts = ShellSession::artefacts();
  fs::remove(artefacts / "window-provider.png");
  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
    ASSERT_TRUE(ShellSession::add_project(view, project));
    ASSERT_TRUE(
        eventually([&] { return ShellSession::js(view, click("aside button[aria-label='New session']")) == "true"; }));
    const std::string notice = "document.querySelector('.chat-provider-notice')?.innerText ?? ''";
    ASSERT_TRUE(eventually(
        [&] {
          return ShellSession::js(view, notice).find("Claude Max, which is chosen for new turns, needs the") !=
                 std::string::npos;
        },
        60s))
        << ShellSession::js(view, "document.querySelector('main')?.innerText");
    EXPECT_TRUE(save_snapshot(view, artefacts / "window-provider.png"));
    ASSERT_TRUE(eventually([&] {
      return ShellSession::js(view, click(".chat-provider-notice button", "Use My Anthropic for new turns")) == "true";
    }));
    const std::string chosen = "document.querySelector('.chat-model-picker select')?.value";
    EXPECT_TRUE(eventually([&] {
      return ShellSession::js(view, "document.querySelector('.chat-provider-notice') === null") == "true" &&
             ShellSession::js(view, chosen) == R"("my-anthropic")";
    })) << ShellSession::js(view, notice)
        << ShellSession::js(view, chosen);
    // the button went with the notice: what is typed next goes to the composer
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, "document.activeElement?.id") == R"("chat-input")"; }))
        << ShellSession::js(view, "document.activeElement?.outerHTML");

    // the question goes to the provider that can answer, with its key
    const std::string composer = "document.querySelector('form[aria-label=Message] textarea')";
    ShellSession::js(view, "(() => { const t = " + composer +
                               "; Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(t, "
                               "'hello there'); t.dispatchEvent(new Event('input', { bubbles: true })); })()");
    ASSERT_TRUE(eventually([&] {
      return ShellSession::js(view, "document.querySelector('button[aria-label=\"Send the message\"]')?.disabled") ==
             "false";
    }));
    ShellSession::js(view, composer + ".dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))");
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& r : api.requests())
            if (r.body.find("hello there") != std::string::npos) return r.header("x-api-key") == "sk-ant-mine";
          return false;
        },
        60s))
        << ShellSession::js(view, "document.querySelector('main')?.innerText");
  });
  EXPECT_EQ(code, 0);
}

// A screen's button text (a JSON string) as a file name: "Custom rules" -> custom-rules.
std::string file_name(const std::string& quoted) {
  std::string out;
  for (char c : quoted) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else if (!out.empty() && out.back() != '-')
      out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// Every screen the sidebar lists, in the real window with a project
// selected: each renders without failing and without a refusal of the
// window's content policy, and each is kept as a screenshot
// (desktop/window-e2e/screen-<name>.png) to look at, since WebKitGTK is not
// the browser of the end-to-end tests.
TEST(ChatWindow, EveryScreenOfTheSidebarRendersInTheRealWindow) {
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  // a provider that can answer, so the first start does not lead to Settings
  session.use_anthropic_api();
  const fs::path project = session.home() / "work" / "tour";
  fs::create_directories(project);
  const fs::path artefacts = ShellSession::artefacts();
  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
    ShellSession::watch_refusals(view);
    ASSERT_TRUE(ShellSession::add_project(view, project))
        << ShellSession::js(view, "document.querySelector('main')?.innerText");

    const std::string buttons = "[...document.querySelectorAll('nav[aria-label=Screens] details > button')]";
    const int count = std::stoi(ShellSession::js(view, buttons + ".length"));
    ASSERT_GE(count, 10);
    for (int i = 0; i < count; ++i) {
      const std::string name = ShellSession::js(view, buttons + "[" + std::to_string(i) + "].textContent");
      // a closed group's buttons are not clickable by a person, but a
      // script's click reaches them all the same
      const std::string button = buttons + "[" + std::to_string(i) + "]";
      ShellSession::js(view, button + ".click()");
      // this screen's, not the one shown before the click: the button is
      // the current one once the page has drawn its screen
      const std::string shown = "(() => { const m = document.querySelector('main'); return " + button +
                                "?.getAttribute('aria-current') === 'page' && m !== null && "
                                "!m.querySelector('p.status')?.textContent?.startsWith('loading ') && "
                                "m.innerText.trim().length > 0; })()";
      ASSERT_TRUE(eventually([&] { return ShellSession::js(view, shown) == "true"; }, 30s)) << name;
      // the picture once the screen's first answers are drawn: its text the
      // same at two looks 200 ms apart (a screen whose requests are out
      // shows its frame, not yet what the daemon said)
      const std::string text = "document.querySelector('main').innerText";
      std::string before = ShellSession::js(view, text);
      for (int look = 0; look < 50; ++look) {
        std::this_thread::sleep_for(200ms);
        if (std::string now = ShellSession::js(view, text); std::exchange(before, now) == now) break;
      }
      EXPECT_EQ(ShellSession::js(view, "document.querySelectorAll('main [data-screen-error]').length"), "0")
          << name << ": " << ShellSession::js(view, "document.querySelector('main')?.innerText");
      // the web view's own picture of the page as it is now (the window's
      // pixels are drawn a little after the page changed)
      EXPECT_TRUE(save_snapshot(view, artefacts / ("screen-" + file_name(name) + ".png"))) << name;
    }
    // the window's content policy let every screen draw what it asked for
    EXPECT_EQ(ShellSession::refused(view), "[]");
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace corvanta::desktop::shell
