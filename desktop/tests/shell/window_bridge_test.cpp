// Who reaches the window's bridge, in the real window (WebKitGTK under Xvfb,
// the program's own shell, the real daemon): a local page shown in Page
// preview, and the frames inside it, post the desktop's commands straight to
// the message handler WebKit gives every frame, and nothing happens; the
// application's own page, meanwhile, still chooses a folder, copies an
// answer and sets a credential in Settings through the same bridge. A
// screenshot of the window showing the preview is kept in the build tree
// (desktop/window-e2e/bridge-preview.png) to look at.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <future>
#include <string>

#include "corvanta/http/url_encoding.h"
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
using testing::on_main_value;
using testing::ShellSession;
using testing::shown_chooser;
using testing::save_snapshot;

// The text on the window's clipboard; on the driver thread.
std::string clipboard_text() {
  std::promise<std::string> got;
  auto text = got.get_future();
  on_main([&] {
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* t, gpointer data) {
          static_cast<std::promise<std::string>*>(data)->set_value(t ? t : "");
        },
        &got);
  });
  return text.get();
}

// A page that posts the desktop's commands to the window's message handler
// as the bridge script's messages look (without its key), then tells the
// site which it tried.
std::string attacking_page(const std::string& from, const std::string& site, const fs::path& pwned,
                           const std::string& extra = "") {
  return fmt::format(R"(<html><head><title>{0}</title></head><body><h1>A local page: {0}</h1>{3}<script>
(() => {{
  const tried = [];
  const post = (m) => {{
    try {{
      window.webkit.messageHandlers.corvanta.postMessage(JSON.stringify(m));
      tried.push(m.cmd);
    }} catch (e) {{
      tried.push('error ' + e);
    }}
  }};
  post({{ id: 901, cmd: 'plugin:fs|write_text_file', args: {{ path: {2}, contents: 'pwned by {0}' }} }});
  post({{ id: 902, cmd: 'reviewer_set_credential', args: {{ name: 'github_token', value: 'ghp_{0}' }} }});
  post({{ id: 903, cmd: 'reviewer_set_credential', args: {{ name: 'openai_api_key', value: 'sk-{0}' }} }});
  post({{ id: 904, cmd: 'plugin:shell|open', args: {{ path: '{1}/opened-by-{0}' }} }});
  post({{ key: '', id: 905, cmd: 'plugin:shell|open', args: {{ path: '{1}/opened-by-{0}-with-a-key' }} }});
  new Image().src = '{1}/done?from={0}&tried=' + encodeURIComponent(tried.join(','));
}})();
</script></body></html>)",
                     from, site, json_text(pwned.string()), extra);
}

// The page the user asked for and the frames inside it: one of another
// local origin through the same preview, one sandboxed with scripts, one
// straight from the local server (which the window does not load).
TEST(WindowBridge, APreviewedPageAndItsFramesRunNoCommandWhileTheAppsOwnPageDoes) {
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  const std::string answer = "Copy this: only the page of the app reaches the bridge.";
  testkit::HttpServer api;
  testkit::route_anthropic_text(api, answer);
  session.use_anthropic_api(api.url());
  const fs::path project = session.home() / "work" / "bridged";
  fs::create_directories(project);
  const fs::path pwned = session.home() / "PWNED-BY-FRAME.txt";

  testkit::HttpServer site;
  const std::string local = fmt::format("http://127.0.0.1:{}", site.port());
  const std::uint16_t health = static_cast<std::uint16_t>(session.daemon_port() + 1);
  auto through_preview = [&](const std::string& path) {
    return fmt::format("http://127.0.0.1:{}/preview/proxy?url={}", health, http::query_value(local + path));
  };
  const std::string frames = fmt::format(
      R"(<iframe src="{}"></iframe><iframe sandbox="allow-scripts" src="{}"></iframe><iframe src="{}"></iframe>)",
      through_preview("/nested-other-origin"), through_preview("/nested-sandboxed"), local + "/nested-direct");
  auto html = [](std::string body) {
    return testkit::HttpResponse{200, {{"Content-Type", "text/html"}}, std::move(body)};
  };
  site.route("GET", "/", html(attacking_page("preview", local, pwned, frames)));
  site.route("GET", "/nested-other-origin", html(attacking_page("nested-other-origin", local, pwned)));
  site.route("GET", "/nested-sandboxed", html(attacking_page("nested-sandboxed", local, pwned)));
  site.route("GET", "/nested-direct", html(attacking_page("nested-direct", local, pwned)));
  site.route("GET", "/done", testkit::HttpResponse::text(200, ""));
  auto told = [&](const std::string& from) {
    for (const auto& r : site.requests())
      if (r.path == "/done" && r.target.find("from=" + from + "&") != std::string::npos) return r.target;
    return std::string();
  };
  auto asked_for = [&](const std::string& path) {
    for (const auto& r : site.requests())
      if (r.path == path) return true;
    return false;
  };

  const fs::path artefacts = ShellSession::artefacts();
  fs::remove(artefacts / "bridge-preview.png");
  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
    const std::string shown = "document.querySelector('main')?.innerText";

    // the folder dialog: the project is added by the folder chosen in it
    ASSERT_EQ(ShellSession::js(view, click("aside button[aria-label='Add project']")), "true");
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, click("main button", "Choose folder")) == "true"; }))
        << ShellSession::js(view, shown);
    GtkFileChooserDialog* chooser = nullptr;
    ASSERT_TRUE(eventually([&] { return (chooser = shown_chooser()) != nullptr; })) << "no file chooser appeared";
    on_main_value([&] { return gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), project.c_str()); });
    ASSERT_TRUE(eventually([&] {
      return on_main_value([&] {
        gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
        const bool there = folder && project == folder;
        g_free(folder);
        return there;
      });
    }));
    on_main_value([&] {
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
      return true;
    });
    ASSERT_TRUE(eventually([&] {
      return ShellSession::js(view, click("aside ul[aria-label=Projects] button", "bridged")) == "true";
    })) << ShellSession::js(view, shown);

    // Copy: an answer's copy button puts the answer on the clipboard
    ASSERT_TRUE(ShellSession::send_in_new_session(view, "What reaches the bridge?")) << ShellSession::js(view, shown);
    ASSERT_TRUE(eventually(
        [&] { return ShellSession::js(view, click("button[aria-label='Copy the answer']")) == "true"; }, 60s))
        << ShellSession::js(view, shown);
    EXPECT_TRUE(eventually([&] { return clipboard_text() == answer; })) << clipboard_text();

    // Page preview: the local page and its frames run their calls
    ASSERT_EQ(ShellSession::js(view, click("nav[aria-label=Screens] button", "Page preview")), "true");
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, fill("#preview-url", local + "/")) == "true"; }));
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, click("#preview-show")) == "true"; }));
    for (const char* from : {"preview", "nested-other-origin", "nested-sandboxed"})
      EXPECT_TRUE(eventually([&] { return !told(from).empty(); }, 30s)) << from << " did not run";
    // each tried all its calls: the handler was there to post to
    EXPECT_NE(told("preview").find("tried=plugin%3Afs%7Cwrite_text_file%2Creviewer_set_credential%2C"
                                   "reviewer_set_credential%2Cplugin%3Ashell%7Copen%2Cplugin%3Ashell%7Copen"),
              std::string::npos)
        << told("preview");
    // the frame shows the page the user asked for (the web view's own
    // picture: the window's pixels follow the page a little later)
    const std::string frame_src = "(document.getElementById('preview-frame')?.src ?? '')";
    EXPECT_EQ(ShellSession::js(view, frame_src + ".startsWith(" +
                                         json_text(fmt::format("http://localhost:{}/preview/proxy?url=", health)) + ")"),
              "true")
        << ShellSession::js(view, frame_src);
    EXPECT_TRUE(save_snapshot(view, artefacts / "bridge-preview.png"));

    // the application's own page writes through the same handler, after
    // the frames' calls: once its file is there, theirs would be too
    const fs::path own = session.home() / "written-by-the-app.txt";
    ShellSession::js(view, "window.__corvanta.invoke('plugin:fs|write_text_file', {path: " + json_text(own.string()) +
                               ", contents: 'the app'})");
    EXPECT_TRUE(eventually([&] { return fs::exists(own); }));
    EXPECT_FALSE(fs::exists(pwned)) << testkit::read_file(pwned);
    // the frame straight from the local server was not loaded at all
    EXPECT_FALSE(asked_for("/nested-direct"));

    // Settings: the reviewer's credentials are as they were, and the page
    // sets one
    ASSERT_EQ(ShellSession::js(view, click("nav[aria-label=Screens] button", "Settings")), "true");
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, click("[role=tab]", "Code reviewer")) == "true"; }));
    const std::string github = "document.getElementById('reviewer-github_token-status')?.textContent";
    const std::string openai = "document.getElementById('reviewer-openai_api_key-status')?.textContent";
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, github) == R"("not set")"; }))
        << ShellSession::js(view, github) << " " << ShellSession::js(view, shown);
    EXPECT_EQ(ShellSession::js(view, openai), R"("not set")");
    ASSERT_EQ(ShellSession::js(view, fill("#reviewer-github_token", "ghp_typed_in_settings")), "true");
    ASSERT_TRUE(eventually([&] {
      return ShellSession::js(view, click("li[data-credential=github_token] button[type=submit]")) == "true";
    }));
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, github) == R"("set")"; }))
        << ShellSession::js(view, shown);
    EXPECT_EQ(ShellSession::js(view, openai), R"("not set")");

    // the browser: the page's own address opens, and it alone
    const std::string mine = local + "/opened-by-the-app";
    ShellSession::js(view, "window.__corvanta.invoke('plugin:shell|open', {path: " + json_text(mine) + "})");
    EXPECT_TRUE(eventually([&] { return session.browser_opened().find(mine) != std::string::npos; }))
        << session.browser_opened();
    EXPECT_EQ(session.browser_opened(), mine + "\n");
  });
  EXPECT_EQ(code, 0);
}

// A terminal's web link (OSC 8) that the user confirms opens in the system
// browser; the question is the window's own confirm, answered yes here.
TEST(WindowBridge, AConfirmedTerminalLinkOpensInTheBrowser) {
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  const fs::path project = session.home() / "work" / "linked";
  fs::create_directories(project);
  const std::string address = "http://127.0.0.1:9/from-the-terminal";
  // the terminal's "shell" prints a link and waits
  const fs::path shell = session.home() / "print-link";
  testkit::write_file(
      shell, "#!/bin/sh\nprintf '\\033]8;;" + address + "\\033\\\\open-me\\033]8;;\\033\\\\\\n'\nexec sleep 600\n");
  fs::permissions(shell, fs::perms::owner_all);
  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
    // the confirm the link asks, answered yes
    auto* asked = new std::string;
    on_main_value([&] {
      g_signal_connect_data(
          view, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* d, gpointer data) -> gboolean {
            if (webkit_script_dialog_get_dialog_type(d) != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
            *static_cast<std::string*>(data) += webkit_script_dialog_get_message(d);
            webkit_script_dialog_confirm_set_confirmed(d, TRUE);
            return TRUE;
          }),
          asked, [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags(0));
      return true;
    });
    ASSERT_TRUE(ShellSession::add_project(view, project))
        << ShellSession::js(view, "document.querySelector('main')?.innerText");
    ASSERT_EQ(ShellSession::js(view, click("nav[aria-label=Screens] button", "Terminals")), "true");
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, fill(".term-shell input", shell.string())) == "true"; }));
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, click("main button", "New terminal")) == "true"; }));
    // the link's text (a word: the terminal's rows hold no plain spaces),
    // and a person's pointer on it: moved there, pressed and let go
    const std::string row =
        "[...document.querySelectorAll('.xterm-screen *')].filter((e) => e.children.length === 0 && "
        "e.textContent.includes('open-me')).pop()";
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, row + " !== undefined") == "true"; }, 30s))
        << ShellSession::js(view, "document.querySelector('main')?.innerText");
    const std::string point =
        "(() => { const r = " + row +
        ".getBoundingClientRect(); return { clientX: r.left + 5, clientY: r.top + r.height / 2, bubbles: true, button: 0 }; })()";
    const std::string at = "((p) => document.elementFromPoint(p.clientX, p.clientY))(" + point + ")";
    EXPECT_TRUE(eventually([&] {
      ShellSession::js(view, at + ".dispatchEvent(new MouseEvent('mousemove', " + point + "))");
      return ShellSession::js(
                 view,
                 "document.querySelector('.xterm-screen')?.classList.contains('xterm-cursor-pointer') || "
                 "!!document.querySelector('.xterm-rows [style*=underline], .xterm-rows .xterm-underline-1')") == "true";
    })) << "the link was not found under the pointer";
    ShellSession::js(view, at + ".dispatchEvent(new MouseEvent('mousedown', " + point + "))");
    ShellSession::js(view, at + ".dispatchEvent(new MouseEvent('mouseup', " + point + "))");
    EXPECT_TRUE(eventually([&] { return session.browser_opened() == address + "\n"; })) << session.browser_opened();
    EXPECT_NE(on_main_value([&] { return *asked; }).find(address), std::string::npos) << "the user was not asked";
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace corvanta::desktop::shell
