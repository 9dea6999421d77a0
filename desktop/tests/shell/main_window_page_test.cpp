// Window "main" of the real shell under Xvfb, as WebKitGTK shows it (the
// Chromium tests cannot see these): where its frames and links go, and the
// framework's file dialog reached through window.__corvanta.invoke.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "shell_session.h"

namespace corvanta::desktop::shell {
namespace {

using testing::eventually;
using testing::json_text;
using testing::on_main_value;
using testing::ShellSession;
using testing::shown_chooser;

// A page of elsewhere that tells the page around it that it loaded.
testkit::HttpResponse framed_page() {
  return {200,
          {{"Content-Type", "text/html"}},
          "<html><body>framed<script>parent.postMessage('framed:' + location.pathname, '*')</script></body></html>"};
}

// The preview's "Show" puts the daemon's page preview into a frame of
// window "main": the frame shows it and the browser is not asked; a link of
// the page itself to elsewhere opens in the browser and leaves the page as
// it was.
TEST(MainWindowPage, AFrameLoadsInTheFrameAndOnlyTheTopLevelOpensTheBrowser) {
  ShellSession session;
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  testkit::HttpServer site;
  session.stand_in_daemon().route("GET", "/preview/proxy", framed_page());
  site.route("GET", "/outside", framed_page());
  const std::string page = fmt::format(R"(<html><body>
<button id="show" onclick="document.getElementById('preview').src = 'http://127.0.0.1:{1}/preview/proxy?url=x'">Show</button>
<a id="away" href="http://127.0.0.1:{0}/outside">elsewhere</a>
<iframe id="preview" width="400" height="200"></iframe>
<script>
window.framed = [];
addEventListener('message', (e) => window.framed.push(e.data));
window.ready = true;
</script></body></html>)",
                                       site.port(), session.daemon_port() + 1);
  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    ShellSession::load_page(view, page, "preview.html");

    ShellSession::js(view, "document.getElementById('show').click()");
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, "window.framed") == R"(["framed:/preview/proxy"])"; }))
        << "the frame stayed blank: " << ShellSession::js(view, "window.framed");
    EXPECT_EQ(session.browser_opened(), "") << "the frame's page opened in the browser";

    ShellSession::js(view, "document.getElementById('away').click()");
    const std::string away = fmt::format("http://127.0.0.1:{}/outside\n", site.port());
    EXPECT_TRUE(eventually([&] { return session.browser_opened() == away; })) << session.browser_opened();
    // the page of window "main" is still the application's
    EXPECT_EQ(ShellSession::js(view, "location.href"), R"("corvanta://localhost/preview.html")");
    EXPECT_EQ(ShellSession::js(view, "window.framed"), R"(["framed:/preview/proxy"])");
    EXPECT_EQ(session.browser_opened(), away);
  });
  EXPECT_EQ(code, 0);
}

// The framework's folder dialog, as the front end asks for it to add a
// project: GTK's file chooser over window "main" that answers the chosen
// folder, or null when cancelled; the page goes on meanwhile.
TEST(MainWindowPage, TheFolderDialogAnswersThePathOrNullThroughTheBridge) {
  ShellSession session;
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  const auto project = session.home() / "projects" / "alpha";
  std::filesystem::create_directories(project);
  const std::string page = R"(<html><body><script>
window.answers = [];
window.ask = (cmd, args) => window.__corvanta.invoke(cmd, args).then(
    (v) => window.answers.push({ cmd, ok: v }), (e) => window.answers.push({ cmd, error: String(e) }));
window.ready = true;
</script></body></html>)";
  const std::string open_args = R"({directory: true, multiple: false, title: "Add a project"})";
  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    ShellSession::load_page(view, page, "projects.html");

    // shown over window "main", for folders; cancelled, it answers null
    ShellSession::js(view, "window.ask('plugin:dialog|open', " + open_args + ")");
    GtkFileChooserDialog* chooser = nullptr;
    ASSERT_TRUE(eventually([&] { return (chooser = shown_chooser()) != nullptr; })) << "no file chooser appeared";
    on_main_value([&] {
      EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Add a project");
      EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
      EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser)));
      EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(chooser)));
      GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(chooser));
      EXPECT_TRUE(parent && std::string_view(gtk_widget_get_name(GTK_WIDGET(parent))) == "main");
      return true;
    });
    // while it is open, the page's other calls are answered
    ShellSession::js(view, "window.ask('plugin:app|name', {})");
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, "window.answers.length") == "1"; }));
    on_main_value([&] {
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
      return true;
    });
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, "window.answers.length") == "2"; }));

    // opened at the folder it is given and accepted there: that folder
    ShellSession::js(view,
                     "window.ask('plugin:dialog|open', {directory: true, multiple: false, title: 'Add a project', "
                     "defaultPath: " +
                         json_text(project.string()) + "})");
    ASSERT_TRUE(eventually([&] { return (chooser = shown_chooser()) != nullptr; })) << "no file chooser appeared";
    EXPECT_TRUE(eventually([&] {
      return on_main_value([&] {
        gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
        const bool there = folder && project == folder;
        g_free(folder);
        return there;
      });
    })) << "the dialog did not open at "
        << project;
    on_main_value([&] {
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
      return true;
    });
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, "window.answers.length") == "3"; }));

    // the permission tables decide, exactly by name
    ShellSession::js(view, "window.ask('plugin:dialog|Open', " + open_args + ")");
    ShellSession::js(view, "window.ask('plugin:window|close', {})");
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, "window.answers.length") == "5"; }));
    EXPECT_EQ(ShellSession::js(view, "window.answers"),
              R"([{"cmd":"plugin:app|name","ok":"Corvanta"},)"
              R"({"cmd":"plugin:dialog|open","ok":null},)"
              R"({"cmd":"plugin:dialog|open","ok":)" +
                  json_text(project.string()) +
                  "},"
                  R"({"cmd":"plugin:dialog|Open","error":"Command plugin:dialog|Open not allowed by ACL"},)"
                  R"({"cmd":"plugin:window|close","error":"Command plugin:window|close not allowed by ACL"}])");
    EXPECT_EQ(shown_chooser(), nullptr);
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace corvanta::desktop::shell
