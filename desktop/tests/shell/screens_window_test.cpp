// The screens as a person uses them in the real window (WebKitGTK under
// Xvfb, the program's own shell, the real daemon), keys and pointer through
// the X server: a project another client registers shows in the sidebar and
// Ctrl+K at once;
// the task card sets a priority that the board words; at 900x600 the chat,
// Tasks and Git screens keep their controls in sight, and a select list and
// a tooltip open drawn in the window's dark theme (a select list opened as
// the window comes up too). Each picture is kept in
// the build tree (desktop/window-e2e/screens-*.png) to look at.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "corvanta/process/command.h"
#include "corvanta/testkit/anthropic_messages.h"
#include "corvanta/testkit/ws_client.h"
#include "corvanta/testkit/plain_git.h"
#include "shell_session.h"
#include "x_input.h"

namespace corvanta::desktop::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::click;
using testing::eventually;
using testing::fill;
using testing::json_text;
using testing::on_main_value;
using testing::save_snapshot;
using testing::main_window;
using testing::save_screen;
using testing::screen_brightness;
using testing::ShellSession;
using testing::XInput;

// The box of the first element matching the selector, "x y w h" in page
// pixels, or "null".
std::string box_of(WebKitWebView* view, const std::string& selector) {
  return ShellSession::js(view, "(() => { const r = document.querySelector(" + json_text(selector) +
                                    ")?.getBoundingClientRect(); return r ? [Math.round(r.x), Math.round(r.y), "
                                    "Math.round(r.width), Math.round(r.height)].join(' ') : null; })()");
}

// The GTK pop-up shown over the window (a select's list), as "x y w h" on
// the screen; zeros when none is.
std::array<int, 4> shown_popup() {
  return on_main_value([] {
    GList* all = gtk_window_list_toplevels();
    GtkWidget* shown = nullptr;
    for (GList* l = all; l; l = l->next)
      if (gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_POPUP &&
          gtk_widget_get_visible(GTK_WIDGET(l->data)) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
        shown = GTK_WIDGET(l->data);
    g_list_free(all);
    if (shown == nullptr) return std::array<int, 4>{0, 0, 0, 0};
    int px = 0, py = 0;
    gdk_window_get_origin(gtk_widget_get_window(shown), &px, &py);
    return std::array<int, 4>{px, py, gtk_widget_get_allocated_width(shown), gtk_widget_get_allocated_height(shown)};
  });
}

// Clicks the middle of the first element matching the selector with the
// pointer's button through the X server; false when the page has none.
bool click_middle_of(WebKitWebView* view, XInput& input, const std::string& selector, unsigned button = 1) {
  const std::string box = box_of(view, selector);
  int x = 0, y = 0, w = 0, h = 0;
  if (std::sscanf(box.c_str(), "\"%d %d %d %d\"", &x, &y, &w, &h) != 4) return false;
  input.move_to_page(x + w / 2, y + h / 2);
  input.click_here(button);
  return true;
}

// Opens the select list of the selector's element with the pointer and
// expects it drawn as a pop-up of the window's dark theme, not a light menu
// over the dark window; its picture is kept as `file`, and Escape closes it.
void open_select_list_and_expect_it_dark(WebKitWebView* view, XInput& input, const std::string& selector,
                                         const fs::path& file) {
  ASSERT_TRUE(click_middle_of(view, input, selector)) << "no " << selector << " in the page";
  std::array<int, 4> menu{};
  ASSERT_TRUE(eventually([&] {
    menu = shown_popup();
    return menu[2] > 10 && menu[3] > 10;
  })) << "no select list opened";
  // drawn: give the menu's first frame its time, then look at it
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(save_screen(file));
  const double light = screen_brightness(menu[0] + 2, menu[1] + 2, menu[2] - 4, menu[3] - 4);
  EXPECT_LT(light, 110) << "the select list is drawn light (mean brightness " << light << ")";
  input.type({"Escape"});
}

// A plain client of the daemon the page started, signed in with its token.
class OtherClient {
 public:
  explicit OtherClient(const ShellSession& session) : ws_(session.daemon_port()) {
    const std::string token = testkit::read_file(session.home() / ".corvanta" / "daemon.token");
    ask("Authenticate", R"({"token":)" + json_text(token.substr(0, token.find_last_not_of("\r\n") + 1)) + "}");
  }
  // The answer frame to the request.
  std::string ask(const std::string& kind, const std::string& data) {
    const std::string id = "other-" + std::to_string(++next_);
    ws_.send_text(R"({"id":")" + id + R"(","payload":{"type":"Request","kind":")" + kind + R"(","data":)" + data + "}}");
    for (;;) {
      auto frame = ws_.receive(20s);
      if (!frame) return "no answer";
      if (frame->find(R"("id":")" + id + "\"") != std::string::npos) return *frame;
    }
  }

 private:
  testkit::WsClient ws_;
  int next_ = 0;
};

void git(const fs::path& dir, std::vector<std::string> args) {
  process::Command cmd{"git", std::move(args)};
  cmd.cwd = dir;
  const auto r = testkit::run_plain(cmd);
  ASSERT_TRUE(r.status.success()) << r.err;
}

const std::string kShown = "document.querySelector('main')?.innerText";

// Another client registers a project: the open window's sidebar and its
// palette (Ctrl+K) know it at once, with nothing clicked or reloaded. In
// it, a task's card sets the task's priority, which the board then words.
TEST(ScreensWindow, AProjectAnotherClientMadeShowsAtOnceAndATaskCardSetsItsPriority) {
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  session.use_anthropic_api();
  const fs::path project = session.home() / "work" / "made-elsewhere";
  fs::create_directories(project);
  const fs::path artefacts = ShellSession::artefacts();
  for (const char* f : {"screens-project-elsewhere.png", "screens-priority.png", "screens-select-open.png"})
    fs::remove(artefacts / f);
  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
    ShellSession::js(view, "window.sameDocument = true");
    OtherClient other(session);
    const std::string made =
        other.ask("CreateProject", R"({"name":"made-elsewhere","path":)" + json_text(project.string()) + "}");
    ASSERT_NE(made.find("ProjectCreated"), std::string::npos) << made;
    const std::string listed =
        "[...document.querySelectorAll('aside ul[aria-label=Projects] button')].map((b) => "
        "b.textContent.trim()).includes('made-elsewhere')";
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, listed) == "true"; }, 10s))
        << ShellSession::js(view, "document.querySelector('aside')?.innerText");
    // Ctrl+K, typed on the keyboard, finds it
    XInput input;
    ASSERT_TRUE(input.ok());
    input.focus_main();
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, "document.hasFocus()") == "true"; }));
    input.chord("Control_L", "k");
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, "document.activeElement?.role") == R"("combobox")"; }));
    input.type({"m", "a", "d", "e"});
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, "document.activeElement?.value") == R"("made")"; }));
    const std::string option =
        "[...document.querySelectorAll('[role=dialog] [role=option]')].some((o) => "
        "o.textContent.includes('made-elsewhere'))";
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, option) == "true"; }))
        << ShellSession::js(view, "document.querySelector('[role=dialog]')?.innerText");
    EXPECT_TRUE(save_snapshot(view, artefacts / "screens-project-elsewhere.png"));
    input.type({"Escape"});
    EXPECT_EQ(ShellSession::js(view, "window.sameDocument"), "true");

    // the project's board: a task, its card, and a priority set on it
    ASSERT_TRUE(eventually([&] {
      return ShellSession::js(view, click("aside ul[aria-label=Projects] button", "made-elsewhere")) == "true";
    }));
    ASSERT_TRUE(
        eventually([&] { return ShellSession::js(view, click("nav[aria-label=Screens] button", "Tasks")) == "true"; }));
    ASSERT_TRUE(
        eventually([&] { return ShellSession::js(view, fill("#new-task-title", "Fix the login redirect")) == "true"; }));
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, click("form.task-new button[type=submit]")) == "true"; }));
    const std::string priority = "document.querySelector('#task-priority')";
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, priority + "?.value") == R"("normal")"; }, 30s))
        << ShellSession::js(view, kShown);
    ShellSession::js(view, "(() => { const s = " + priority +
                               "; s.value = 'high'; s.dispatchEvent(new Event('change', { bubbles: true })); })()");
    // the details send it with Save, not before
    EXPECT_TRUE(eventually([&] {
      return ShellSession::js(view, "document.querySelector('.task-details [role=status]')?.textContent") ==
             json_text("Not saved yet: Save sends the priority.");
    })) << ShellSession::js(view, kShown);
    ASSERT_TRUE(eventually(
        [&] { return ShellSession::js(view, click(".task-details button[type=submit]", "Save")) == "true"; }));
    const std::string card = "document.querySelector('.task-card .task-meta')?.textContent ?? ''";
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, card).find("high priority") != std::string::npos; }))
        << ShellSession::js(view, card);
    EXPECT_TRUE(eventually([&] {
      return ShellSession::js(view, "document.querySelector('.task-details [role=status]')?.textContent") ==
             json_text("“Fix the login redirect” updated");
    })) << ShellSession::js(view, kShown);
    // the daemon holds it
    const std::string listed_tasks = other.ask("ListTasks", R"({"project_id":null,"filter":null})");
    EXPECT_NE(listed_tasks.find(R"("priority":"90")"), std::string::npos) << listed_tasks;
    EXPECT_TRUE(save_snapshot(view, artefacts / "screens-priority.png"));

    // the select list opened with the pointer: a pop-up of the window's
    // dark theme, not a light menu over the dark window
    open_select_list_and_expect_it_dark(view, input, "#task-priority", artefacts / "screens-select-open.png");
  });
  EXPECT_EQ(code, 0);
}

// The window reads the theme's dark variant only once its first screen is
// drawn; a select's list opened before that, as the window comes up, is
// still drawn in it.
TEST(ScreensWindow, ASelectListOpenedAsTheWindowComesUpIsDrawnDark) {
  ShellSession session;
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  const fs::path artefacts = ShellSession::artefacts();
  fs::remove(artefacts / "screens-select-at-start.png");
  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    ShellSession::load_page(view,
                            "<!doctype html><html><head><meta charset='utf-8'><style>:root { color-scheme: dark; } "
                            "body { background: #0d0d0d; margin: 0; } #pick { position: absolute; left: 80px; "
                            "top: 80px; width: 220px; height: 32px; }</style></head><body><select id='pick'>"
                            "<option>low</option><option>normal</option><option>high</option></select>"
                            "<script>window.ready = true;</script></body></html>",
                            "select-at-start.html");
    const auto dark_read = [] {
      return on_main_value([] {
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return dark != FALSE;
      });
    };
    if (dark_read()) GTEST_SKIP() << "the window's first screen was over before the select could be opened";
    XInput input;
    ASSERT_TRUE(input.ok());
    open_select_list_and_expect_it_dark(view, input, "#pick", artefacts / "screens-select-at-start.png");
  });
  EXPECT_EQ(code, 0);
}

// At 900x600 the chat bar's title, the Tasks board's columns (with a card's
// details open) and the Git screen's worktree form are all in sight
// without scrolling sideways; a tooltip of the sidebar's + button is drawn
// with its text in the dark theme.
TEST(ScreensWindow, At900x600TheScreensKeepTheirControlsInSightAndTooltipsDrawDark) {
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  testkit::HttpServer api;
  testkit::route_anthropic_text(api, "Noted.");
  session.use_anthropic_api(api.url());
  const fs::path project = session.home() / "work" / "small";
  fs::create_directories(project);
  git(project, {"init", "-q", "-b", "main"});
  const fs::path artefacts = ShellSession::artefacts();
  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    on_main_value([] {
      gtk_window_resize(GTK_WINDOW(main_window()), 900, 600);
      return true;
    });
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, "innerWidth") == "900"; }))
        << ShellSession::js(view, "innerWidth");
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
    ASSERT_TRUE(ShellSession::add_project(view, project));
    ASSERT_TRUE(ShellSession::send_in_new_session(view, "Should we ship the parser on Friday?"));
    const std::string beyond = testing::controls_beyond_edges();
    const std::string title = "document.querySelector('.chat-session-title')";
    ASSERT_TRUE(eventually(
        [&] { return ShellSession::js(view, title + "?.textContent").find("Should") != std::string::npos; }, 60s))
        << ShellSession::js(view, kShown);
    EXPECT_TRUE(eventually([&] { return std::stoi(ShellSession::js(view, title + ".clientWidth")) >= 100; }))
        << "the title is " << ShellSession::js(view, title + ".clientWidth") << " px wide";
    EXPECT_EQ(ShellSession::js(view, beyond), "[]");
    EXPECT_TRUE(save_snapshot(view, artefacts / "screens-900-chat.png"));

    // Tasks, with a card's details open beside the board
    ASSERT_TRUE(
        eventually([&] { return ShellSession::js(view, click("nav[aria-label=Screens] button", "Tasks")) == "true"; }));
    for (const char* t : {"Write the lexer", "Test the parser on the samples"}) {
      ASSERT_TRUE(eventually([&] { return ShellSession::js(view, fill("#new-task-title", t)) == "true"; }));
      ASSERT_TRUE(
          eventually([&] { return ShellSession::js(view, click("form.task-new button[type=submit]")) == "true"; }));
      ASSERT_TRUE(eventually(
          [&] { return ShellSession::js(view, "document.querySelector('#new-task-title').value") == R"("")"; }));
    }
    ASSERT_TRUE(eventually(
        [&] { return ShellSession::js(view, "document.querySelector('.task-details') !== null") == "true"; }));
    // the details' Column showing its longest name, as a person picks it
    const std::string column = "document.querySelector('#task-status')";
    ASSERT_EQ(ShellSession::js(view, "(() => { const s = " + column +
                                         "; Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "
                                         "'value').set.call(s, 'in_progress'); s.dispatchEvent(new Event('change', "
                                         "{ bubbles: true })); return s.selectedOptions[0].text; })()"),
              R"("In progress")");
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, beyond) == "[]"; })) << ShellSession::js(view, beyond);
    EXPECT_TRUE(save_snapshot(view, artefacts / "screens-900-tasks.png"));
    // the check sees a choice cut: the same select made too narrow for it
    ShellSession::js(view, column + ".style.width = '90px'");
    EXPECT_NE(ShellSession::js(view, beyond).find(R"(Column: its choice \"In progress\" is cut)"), std::string::npos)
        << ShellSession::js(view, beyond);
    ShellSession::js(view, column + ".style.width = ''");

    // Git, with its worktree form
    ASSERT_TRUE(
        eventually([&] { return ShellSession::js(view, click("nav[aria-label=Screens] button", "Git")) == "true"; }));
    ASSERT_TRUE(eventually(
        [&] { return ShellSession::js(view, "document.querySelector('form.git-create') !== null") == "true"; }, 30s))
        << ShellSession::js(view, kShown);
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, beyond) == "[]"; })) << ShellSession::js(view, beyond);
    // the picture with the form in sight (the screen scrolls down to it)
    ShellSession::js(view, "document.querySelector('form.git-create').scrollIntoView({ block: 'end' })");
    EXPECT_TRUE(save_snapshot(view, artefacts / "screens-900-git.png"));

    // Settings, with its providers' selects
    ASSERT_TRUE(eventually(
        [&] { return ShellSession::js(view, click("nav[aria-label=Screens] button", "Settings")) == "true"; }));
    ASSERT_TRUE(eventually(
        [&] { return ShellSession::js(view, "document.querySelector('main select') !== null") == "true"; }, 30s))
        << ShellSession::js(view, kShown);
    EXPECT_TRUE(eventually([&] { return ShellSession::js(view, beyond) == "[]"; })) << ShellSession::js(view, beyond);
    EXPECT_TRUE(save_snapshot(view, artefacts / "screens-900-settings.png"));

    // the + of the projects, pointed at: its tooltip, in the page's theme
    XInput input;
    ASSERT_TRUE(input.ok());
    const std::string plus = box_of(view, "aside button[aria-label='Add project']");
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_EQ(std::sscanf(plus.c_str(), "\"%d %d %d %d\"", &x, &y, &w, &h), 4) << plus;
    const std::string tip = "document.querySelector('[role=tooltip]')";
    // pointed at again while none shows: the scroll above, when it comes
    // late on a busy machine, hides what the pointer brought up
    EXPECT_TRUE(eventually([&] {
      if (ShellSession::js(view, tip + "?.textContent ?? ''") != R"("")") return true;
      input.move_to_page(1, 1);
      input.move_to_page(x + w / 2, y + h / 2);
      std::this_thread::sleep_for(700ms);
      return ShellSession::js(view, tip + "?.textContent ?? ''") != R"("")";
    })) << "no tooltip";
    EXPECT_EQ(ShellSession::js(view, tip + "?.textContent"), R"("Add a project")");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(save_screen(artefacts / "screens-tooltip.png"));
  });
  EXPECT_EQ(code, 0);
}

// The labels of the right-click menu the window shows now (a pop-up window
// of its own, a GtkMenu in it); empty when none is shown.
std::vector<std::string> shown_menu() {
  return on_main_value([] {
    std::vector<std::string> labels;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      if (gtk_window_get_window_type(GTK_WINDOW(w)) != GTK_WINDOW_POPUP || !gtk_widget_get_mapped(w)) continue;
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
      if (child == nullptr || !GTK_IS_MENU(child)) continue;
      GList* items = gtk_container_get_children(GTK_CONTAINER(child));
      for (GList* i = items; i; i = i->next)
        if (GTK_IS_MENU_ITEM(i->data) && !GTK_IS_SEPARATOR_MENU_ITEM(i->data)) {
          const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
          labels.emplace_back(label ? label : "");
        }
      g_list_free(items);
    }
    g_list_free(all);
    return labels;
  });
}

// A right-click with the X pointer: on a text field the menu has its
// editing actions and none of the browser's navigation (Back, Forward,
// Stop, Reload, which reloaded the application); on the page's plain text
// nothing selected or editable, so no menu opens.
TEST(ScreensWindow, ARightClickOffersEditingActionsAndNoBrowserNavigation) {
  ShellSession session(ShellSession::RealDaemon{});
  if (auto why = session.missing()) GTEST_SKIP() << *why;
  session.use_anthropic_api();
  const fs::path artefacts = ShellSession::artefacts();
  fs::remove(artefacts / "screens-context-menu.png");
  const int code = session.run([&] {
    WebKitWebView* view = ShellSession::main_view();
    ASSERT_NE(view, nullptr);
    if (auto status = ShellSession::not_signed_in(view)) FAIL() << *status;
    ShellSession::js(view, "window.sameDocument = true");
    XInput input;
    ASSERT_TRUE(input.ok());
    input.focus_main();
    const auto right_click = [&](const std::string& selector) { return click_middle_of(view, input, selector, 3); };
    // the palette's field: editable
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, click(".palette-button")) == "true"; }));
    ASSERT_TRUE(eventually([&] { return ShellSession::js(view, "document.activeElement?.role") == R"("combobox")"; }));
    ASSERT_TRUE(right_click("[role=dialog] input"));
    std::vector<std::string> labels;
    ASSERT_TRUE(eventually([&] {
      labels = shown_menu();
      return !labels.empty();
    })) << "no menu on a text field";
    std::this_thread::sleep_for(300ms);  // the menu's first frame, for the picture
    EXPECT_TRUE(save_screen(artefacts / "screens-context-menu.png"));
    std::string all;
    for (const auto& l : labels) all += l + "|";
    EXPECT_NE(all.find("Paste"), std::string::npos) << all;
    for (const char* navigation : {"Back", "Forward", "Stop", "Reload", "Inspect"})
      EXPECT_EQ(all.find(navigation), std::string::npos) << navigation << " in " << all;
    input.type({"Escape"});
    ASSERT_TRUE(eventually([&] { return shown_menu().empty(); }));
    input.type({"Escape"});
    ASSERT_TRUE(eventually(
        [&] { return ShellSession::js(view, "document.querySelector('[role=dialog]') === null") == "true"; }));

    // the page's heading: no text selected, nothing editable, no menu
    ASSERT_TRUE(right_click("main h2"));
    EXPECT_FALSE(eventually([&] { return !shown_menu().empty(); }, 2s)) << "a menu opened on plain text";
    EXPECT_EQ(ShellSession::js(view, "window.sameDocument"), "true");
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace corvanta::desktop::shell
