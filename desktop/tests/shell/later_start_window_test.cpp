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

#include "corvanta/http/client.h"
#include "corvanta/testkit/anthropic_messages.h"
#include "shell_session.h"

namespace corvanta::desktop::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::eventually;
using testing::on_main_value;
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

TEST(LaterStartWindow, ReopensOnTheRememberedConversationAndTypedKeysLandInTheComposer) {
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  testkit::HttpServer api;
  testkit::route_anthropic_text(api, kAnswer);
  session.use_anthropic_api(api.url());
  const fs::path project = session.home() / "work" / "notes";
  fs::create_directories(project);
  const std::string shown = "document.querySelector('main')?.innerText";
  const std::string heading = "[...document.querySelectorAll('[aria-label=Answer] h2')].pop()?.textContent";

  ASSERT_EQ(session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    // the start before: a question answered, then the daemon ended
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
    ASSERT_TRUE(ShellSession::add_project(view, project)) << ShellSession::js(view, shown);
    ASSERT_TRUE(ShellSession::send_in_new_session(view, "When do we ship?")) << ShellSession::js(view, shown);
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, heading) == R"("The plan")"; }, 60s))
        << ShellSession::js(view, shown);
    EXPECT_TRUE(eventually(
        [&] {
          return ShellSession::js(view, "document.querySelector('button[aria-label=\"Send the message\"]') !== null") ==
                 "true";
        },
        30s));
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

}  // namespace
}  // namespace corvanta::desktop::shell
