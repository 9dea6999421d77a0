// A later start in the real window (WebKitGTK under Xvfb, the program's own
// shell, the real daemon): the page was left on a conversation and its
// daemon ended; the page started again (one run of the shell holds one
// display, so the page starts anew rather than the program) brings up a
// daemon of its own, shows that conversation with the cursor in the
// composer, and keys pressed on the keyboard (through the X server, as a
// person types) land there.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "assets/assets.h"
#include "corvanta/files/files.h"
#include "corvanta/http/client.h"
#include "corvanta/json/parse.h"
#include "corvanta/testkit/anthropic_messages.h"
#include "shell_session.h"

namespace corvanta::desktop::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::eventually;
using testing::on_main_value;
using testing::save_snapshot;
using testing::ShellSession;

// (JSON text: the stand-in sends it as it stands)
const std::string kAnswer = R"(## The plan\n\nShip on **Friday**:\n\n```python\ndef ship(day):\n    return day\n```)";

// The X window of window "main"; on the main thread.
Window main_xid() {
  GList* all = gtk_window_list_toplevels();
  Window found = 0;
  for (GList* l = all; l; l = l->next)
    if (std::string_view(gtk_widget_get_name(GTK_WIDGET(l->data))) == "main")
      found = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(l->data)));
  g_list_free(all);
  return found;
}

// Keys pressed on the window's keyboard, through the X server, as a person types.
void type_keys(std::initializer_list<const char*> keys) {
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  const Window window = on_main_value([] { return main_xid(); });
  ASSERT_NE(window, 0u);
  XSetInputFocus(x, window, RevertToParent, CurrentTime);
  for (const char* key : keys) {
    const KeyCode code = XKeysymToKeycode(x, XStringToKeysym(key));
    XTestFakeKeyEvent(x, code, True, CurrentTime);
    XTestFakeKeyEvent(x, code, False, CurrentTime);
  }
  XFlush(x);
  XCloseDisplay(x);
}

// Ends the daemon the page started, as a closed window does.
void end_daemon(ShellSession& session) {
  const auto health = "http://127.0.0.1:" + std::to_string(session.daemon_port() + 1);
  const auto answers = [&] {
    try {
      return http::Client().get(health + "/health").timeout(2s).send().status == 200;
    } catch (const http::Error&) {
      return false;
    }
  };
  http::Client()
      .post(health + "/shutdown")
      .header("Authorization", "Bearer " + testkit::read_file(session.home() / ".corvanta" / "daemon.token"))
      .timeout(5s)
      .send();
  ASSERT_TRUE(eventually([&] { return !answers(); }, 30s));
}

const std::string kShown = "document.querySelector('main')?.innerText";
const std::string kHeading = "[...document.querySelectorAll('[aria-label=Answer] h2')].pop()?.textContent";

// A window whose real daemon answers from the Messages API's stand-in.
struct AnsweringSession {
  ShellSession session{ShellSession::RealDaemon{}};
  testkit::HttpServer api;
  fs::path project = session.home() / "work" / "notes";
  AnsweringSession() {
    testkit::route_anthropic_text(api, kAnswer);
    session.use_anthropic_api(api.url());
    fs::create_directories(project);
  }
};

// The start before: a project added, a question asked and answered, the
// composer ready again.
void ask_and_answer(WebKitWebView* view, const fs::path& project) {
  if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
  ASSERT_TRUE(ShellSession::add_project(view, project)) << ShellSession::js(view, kShown);
  ASSERT_TRUE(ShellSession::send_in_new_session(view, "When do we ship?")) << ShellSession::js(view, kShown);
  EXPECT_TRUE(eventually([&] { return ShellSession::js(view, kHeading) == R"("The plan")"; }, 60s))
      << ShellSession::js(view, kShown);
  EXPECT_TRUE(eventually(
      [&] {
        return ShellSession::js(view, "document.querySelector('button[aria-label=\"Send the message\"]') !== null") ==
               "true";
      },
      30s));
}

TEST(LaterStartWindow, ReopensOnTheRememberedConversationAndTypedKeysLandInTheComposer) {
  AnsweringSession s;
  ShellSession& session = s.session;
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  const std::string& shown = kShown;
  const std::string& heading = kHeading;

  ASSERT_EQ(session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    // the start before: a question answered, then the daemon ended
    ask_and_answer(view, s.project);
    if (::testing::Test::HasFatalFailure()) return;
    end_daemon(session);
    ShellSession::js(view, "window.leftBehind = true");
    on_main_value([&] {
      webkit_web_view_reload(view);
      return true;
    });
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, "window.leftBehind") == "undefined"; }));
    // the page started again: the conversation, with nothing clicked
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, heading) == R"("The plan")"; }, 60s))
        << ShellSession::js(view, shown);
    EXPECT_EQ(
        ShellSession::js(view, "[...document.querySelectorAll('[aria-label=\"Your message\"]')].pop()?.textContent"),
        R"("When do we ship?")");
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, "document.activeElement?.id") == R"("chat-input")"; }))
        << ShellSession::js(view, "document.activeElement?.outerHTML");

    // keys pressed on the window's keyboard
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    const Window window = on_main_value([] { return main_xid(); });
    ASSERT_NE(window, 0u);
    XSetInputFocus(x, window, RevertToParent, CurrentTime);
    for (const char* key : {"s", "h", "i", "p"}) {
      const KeyCode code = XKeysymToKeycode(x, XStringToKeysym(key));
      XTestFakeKeyEvent(x, code, True, CurrentTime);
      XTestFakeKeyEvent(x, code, False, CurrentTime);
    }
    XFlush(x);
    EXPECT_TRUE(eventually([&] {
      return ShellSession::js(view, "document.querySelector('#chat-input')?.value") == R"("ship")";
    })) << ShellSession::js(view, "document.querySelector('#chat-input')?.value");
    XCloseDisplay(x);
  }),
            0);
}

// A later start that opens on the picture the window kept of its
// conversation: the page's picture passes the program's gate, is drawn
// before the page's code runs, takes the keys typed at once, and gives way
// to the conversation with what was typed, the caret and the focus.
TEST(LaterStartWindow, OpensOnAPictureOfTheConversationThatHandsWhatIsTypedToTheComposer) {
  AnsweringSession s;
  ShellSession& session = s.session;
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  const std::string& heading = kHeading;
  const std::string composer = "document.querySelector('#chat-input')?.value";

  ASSERT_EQ(session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    ask_and_answer(view, s.project);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, "document.activeElement?.id") == R"("chat-input")"; }));
    type_keys({"o", "n"});
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, composer) == R"("on")"; }));

    // the window closed: the picture the program asks the page for, kept
    // through its gate as the program keeps it
    const auto asked = json::parse(ShellSession::js(view, "window.corvantaKeptScreen()"));
    ASSERT_TRUE(asked && asked->is_string()) << ShellSession::js(view, "window.corvantaKeptScreen()");
    const std::string picture = asked->as_string();
    const auto gate = assets::kept_screen_gate(picture);
    ASSERT_TRUE(gate.screen) << gate.refused;
    const fs::path folder = session.home() / "share" / "corvanta-desktop";
    files::write_atomic(folder / assets::kKeptScreenFile, picture, 0600);
    end_daemon(session);
    if (::testing::Test::HasFatalFailure()) return;

    // which field each key typed from now on went into
    on_main_value([view] {
      WebKitUserScript* script = webkit_user_script_new(
          "window.typedInto = []; document.addEventListener('input', (e) => "
          "window.typedInto.push(e.target.closest('#kept-screen') ? 'picture' : e.target.id), true);",
          WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
      webkit_user_script_unref(script);
      webkit_web_view_reload(view);
      return true;
    });
    // the picture, its composer taking what is typed, before the page's code
    const std::string on_picture =
        "document.getElementById('kept-screen') !== null && document.activeElement?.dataset.keptComposer === '' && "
        "document.activeElement.value === 'on'";
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, on_picture) == "true"; }, 10s))
        << ShellSession::js(view, "document.body.innerHTML.slice(0, 400)");
    EXPECT_EQ(ShellSession::js(view, "[...document.querySelectorAll('#kept-screen h2')].pop()?.textContent"),
              R"("The plan")");
    EXPECT_TRUE(save_snapshot(view, ShellSession::artefacts() / "kept-screen.png"));
    type_keys({"w", "a", "r", "d"});

    // the conversation itself, with what was typed into the picture
    EXPECT_TRUE(eventually(
        [&] {
          return ShellSession::js(view, "document.getElementById('kept-screen') === null") == "true" &&
                 ShellSession::js(view, composer) == R"("onward")";
        },
        60s))
        << ShellSession::js(view, composer);
    EXPECT_EQ(ShellSession::js(view, "document.activeElement?.id"), R"("chat-input")");
    EXPECT_EQ(ShellSession::js(view, "[document.activeElement.selectionStart, document.activeElement.selectionEnd]"),
              "[6,6]");
    EXPECT_EQ(ShellSession::js(view, heading), R"("The plan")");
    EXPECT_EQ(ShellSession::js(view, "window.typedInto[0]"), R"("picture")");
    EXPECT_EQ(ShellSession::js(view, "window.typedInto.length"), "4");
    // and the next keys go on there
    type_keys({"s"});
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, composer) == R"("onwards")"; }));
  }),
            0);
}

}  // namespace
}  // namespace corvanta::desktop::shell
