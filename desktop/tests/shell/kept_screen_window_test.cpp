// The picture of the screen in the real window (WebKitGTK under Xvfb, the
// program's own shell): the picture kept at the end before is in the page
// the window is served at its start, and its file is gone; the page's own
// picture, asked for when a signal ends the program or the user closes the
// window, is kept for the next start through the gate, and a picture the
// gate refuses leaves none.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "assets/assets.h"
#include "corvanta/files/files.h"
#include "shell_session.h"

namespace corvanta::desktop::shell {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::on_main_value;
using testing::ShellSession;

// From the next load of the page on, the element of id "kept-screen" is
// held in window.keptScreen as soon as the page's parser puts it in (and
// the id of the element before it then in window.keptScreenAfter), whatever
// the page's own scripts do with it later.
void hold_kept_screen_element(WebKitWebView* view) {
  on_main_value([view] {
    WebKitUserScript* script = webkit_user_script_new(
        "new MutationObserver((records) => { for (const r of records) for (const n of r.addedNodes) "
        "if (n.id === 'kept-screen') { window.keptScreen = n; window.keptScreenAfter = n.previousElementSibling?.id; } })"
        ".observe(document, { childList: true, subtree: true });",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    webkit_user_script_unref(script);
    return true;
  });
}

TEST(KeptScreenWindow, ThePictureKeptAtTheEndIsDrawnAtTheNextStartOnce) {
  ShellSession session;
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  // where the window keeps its data in this session's HOME
  const fs::path folder = session.home() / "share" / "corvanta-desktop";
  const fs::path file = folder / assets::kKeptScreenFile;
  fs::create_directories(folder);
  std::string sheet;
  for (const auto& a : assets::table())
    if (a.key.ends_with(".css")) sheet = std::string(a.key);
  const auto picture = [&](std::string_view html, int width) {
    return R"({"version":1,"width":)" + std::to_string(width) + R"(,"height":900,"styles":[)" +
           testing::json_text(sheet) + R"(],"html":)" + testing::json_text(html) + "}";
  };
  testkit::write_file(file, picture("<p class=\"kept\">earlier</p>", 1440));
  const std::string next = picture("<div class=\"app-frame\"><p>now &lt; then</p></div>", 1200);

  ASSERT_EQ(session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(on_main_value([] { return std::string(g_get_user_data_dir()); }), (session.home() / "share").string());
    // the start took the picture kept at the end before; a load of the
    // page takes the one kept since and draws it
    const std::string drawn = "document.querySelector('#connection-status') !== null";
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, drawn) == "true"; }));
    EXPECT_FALSE(fs::exists(file)) << "a picture is drawn at one start only";
    hold_kept_screen_element(view);
    testkit::write_file(file, picture("<p class=\"kept\">earlier</p>", 1440));
    on_main_value([view] {
      webkit_web_view_reload(view);
      return true;
    });
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, "window.keptScreen?.outerHTML") != "undefined"; }));
    // (naming the page's code, which it runs once drawn)
    EXPECT_EQ(ShellSession::js(view, "window.keptScreen.outerHTML.replace(/ data-entry=\"[^\"]*\"/, '')"),
              testing::json_text(R"(<div id="kept-screen" data-width="1440" data-height="900">)"
                                 R"(<p class="kept">earlier</p></div>)"));
    EXPECT_EQ(ShellSession::js(view, "/^\\/assets\\/index-[^/]+\\.js$/.test(window.keptScreen.dataset.entry)"), "true");
    EXPECT_EQ(ShellSession::js(view, "window.keptScreenAfter"), R"("root")");
    EXPECT_FALSE(fs::exists(file)) << "a picture is drawn at one start only";
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, drawn) == "true"; }));

    // the end: the page's own picture asked for, kept through the gate
    ASSERT_EQ(ShellSession::js(view, "(() => { window.corvantaKeptScreen = () => " + testing::json_text(next) +
                                         "; return true; })()"),
              "true");
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(file); }));
    EXPECT_EQ(files::read_regular(file), next);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(assets::kept_screen_gate(files::read_regular(file)).screen);
  }),
            0);
}

TEST(KeptScreenWindow, ClosingTheWindowAsksThePageAndKeepsNothingTheGateRefuses) {
  ShellSession session;
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  const fs::path file = session.home() / "share" / "corvanta-desktop" / assets::kKeptScreenFile;
  const std::string refused =
      R"({"version":1,"width":800,"height":600,"styles":[],"html":"<img src=\"https://example.com/x.png\">"})";

  ASSERT_EQ(session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(eventually(
        [&] { return ShellSession::js(view, "document.querySelector('#connection-status') !== null") == "true"; }));
    ASSERT_EQ(ShellSession::js(view, "(() => { window.corvantaKeptScreen = () => " + testing::json_text(refused) +
                                         "; return true; })()"),
              "true");
    // one kept before, which the refused one replaces with none
    testkit::write_file(file, R"({"version":1,"width":800,"height":600,"styles":[],"html":""})");
    // the window's close button, as the window manager sends it
    on_main_value([view] {
      gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
      return true;
    });
    // the window then closes as ever, and the program ends with it
    EXPECT_TRUE(eventually([&] { return !fs::exists(file); }));
  }),
            0);
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace corvanta::desktop::shell
