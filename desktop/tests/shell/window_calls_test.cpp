// The page's window-system calls against a real GTK window and web view on
// a virtual display: the window queries, the answers of the dialogs as the
// user gives them, and the refusals.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <optional>

#include "chromium_page.h"
#include "corvanta/testkit/temp.h"
#include "shell/window_calls.h"
#include "virtual_display.h"

namespace corvanta::desktop::shell {
namespace {

// The call's answer, the main loop running until it comes (a dialog's
// once the user has answered it).
std::pair<bool, std::string> call(const MainWindow& main, const std::string& ns, const std::string& command,
                                  const std::string& args = "{}") {
  // Filled by the reply callback, which may run inside the call itself or in a later turn of the
  // main loop. The callback holds a reference to this local, so the function must not return
  // before the answer is in.
  std::optional<app::Reply> answer;
  window_system_call(main, ns, command, args, [&answer](app::Reply r) { answer = std::move(r); });
  while (!answer) g_main_context_iteration(nullptr, TRUE);
  return {answer->ok, answer->text};
}

// Answers the next message dialog with `response` once it is shown,
// recording its title and text.
struct DialogAnswer {
  gint response;
  std::string title, text;
};
// A timeout callback: it polls until a message dialog is visible, then acts once and removes
// itself. With no dialog yet it returns G_SOURCE_CONTINUE, so GLib calls it again after the same
// interval.
gboolean answer_dialog(gpointer data) {
  auto* a = static_cast<DialogAnswer*>(data);
  GList* all = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) dialog = GTK_WIDGET(l->data);
  // Frees only the list's own nodes; the toplevel widgets in it belong to GTK.
  g_list_free(all);
  if (!dialog) return G_SOURCE_CONTINUE;
  // Title and text are copied before the response is sent, since handling the response may destroy
  // the dialog.
  a->title = gtk_window_get_title(GTK_WINDOW(dialog));
  gchar* text = nullptr;
  // g_object_get hands back a newly allocated copy of the string, so it is freed here; a null text
  // is recorded as empty.
  g_object_get(dialog, "text", &text, nullptr);
  a->text = text ? text : "";
  g_free(text);
  gtk_dialog_response(GTK_DIALOG(dialog), a->response);
  return G_SOURCE_REMOVE;
}

TEST(WindowCalls, QueriesDialogsAndRefusalsOnARealWindow) {
  if (!testing::on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
  testing::VirtualDisplay display;
  ASSERT_TRUE(display.x) << display.server->output();
  // Set before gtk_init_check, which opens the display that DISPLAY names.
  testkit::ScopedEnv on("DISPLAY", display.name);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Corvanta");
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  // Showing a window only starts the work: mapping and size allocation arrive through the main
  // loop. Without this wait the visibility and size queries below could be asked too early.
  while (!gtk_widget_get_mapped(window) || gtk_widget_get_allocated_width(GTK_WIDGET(view)) != 640)
    g_main_context_iteration(nullptr, TRUE);
  const MainWindow main{window, view, {"live"}};

  struct Case {
    const char* ns;
    const char* command;
    const char* args;
    bool ok;
    std::string answer;
  };
  // Successful answers are compared as JSON text, so the title is expected with its quotes;
  // refusals are compared as plain messages.
  const Case cases[] = {
      {"window", "title", "{}", true, R"("Corvanta")"},
      {"window", "inner_size", "{}", true, R"({"width":640,"height":480})"},
      {"window", "is_visible", "{}", true, "true"},
      {"window", "is_resizable", "{}", true, "true"},
      {"window", "is_decorated", "{}", true, "true"},
      {"window", "get_all_windows", "{}", true, R"(["main","live"])"},
      {"webview", "get_all_webviews", "{}", true, R"([{"label":"main","windowLabel":"main"}])"},
      {"webview", "webview_size", "{}", true, R"({"width":640,"height":480})"},
      {"webview", "webview_position", "{}", true, R"({"x":0,"y":0})"},
      {"window", "set_always_on_top", "{}", false, "Command plugin:window|set_always_on_top is not available on Linux"},
      {"webview", "set_webview_zoom", "{}", false, "Command plugin:webview|set_webview_zoom is not available on Linux"},
      {"dialog", "print", "{}", false, "unknown dialog print"},
  };
  for (const auto& c : cases) {
    auto [ok, answer] = call(main, c.ns, c.command, c.args);
    EXPECT_EQ(ok, c.ok) << c.ns << "|" << c.command;
    EXPECT_EQ(answer, c.answer) << c.ns << "|" << c.command;
  }
  EXPECT_EQ(call(MainWindow{}, "window", "title"), (std::pair<bool, std::string>{false, "window main is not open"}));
  // An unclosed brace is not valid JSON; only the failure is checked, not its wording.
  EXPECT_FALSE(call(main, "window", "title", "{").first);

  // the dialogs answer what the user chose
  struct DialogCase {
    const char* command;
    gint response;
    std::string answer;
  };
  const DialogCase dialogs[] = {
      {"ask", GTK_RESPONSE_YES, "true"},    {"ask", GTK_RESPONSE_NO, "false"},
      {"confirm", GTK_RESPONSE_OK, "true"}, {"confirm", GTK_RESPONSE_CANCEL, "false"},
      {"message", GTK_RESPONSE_OK, "null"},
  };
  for (const auto& d : dialogs) {
    DialogAnswer a{d.response, {}, {}};
    // Armed before the call, because the call returns only once the dialog is answered. The loop
    // that call runs also fires this timer: for "ask" with GTK_RESPONSE_NO it finds the dialog,
    // sends that response, and the answer comes back as "false".
    g_timeout_add(20, answer_dialog, &a);
    auto [ok, answer] = call(main, "dialog", d.command, R"({"title":"Delete?","message":"Delete the file?"})");
    EXPECT_TRUE(ok) << d.command << " " << answer;
    EXPECT_EQ(answer, d.answer) << d.command;
    EXPECT_EQ(a.title, "Delete?");
    EXPECT_EQ(a.text, "Delete the file?");
  }

  gtk_widget_destroy(window);
  // Runs what the destroyed window left pending, without blocking, while the display is still
  // open.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  gdk_display_close(gdk_display_get_default());
}

}  // namespace
}  // namespace corvanta::desktop::shell
