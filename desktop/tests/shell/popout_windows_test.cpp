// Pop-out windows for real: GTK windows with their WebKit views on a
// virtual display, driven through the pop-out commands from a worker thread
// as the command pool drives them, while the test's thread runs GTK.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/popout.h"
#include "chromium_page.h"
#include "corvanta/testkit/temp.h"
#include "shell/main_thread.h"
#include "shell/popouts.h"
#include "virtual_display.h"

namespace corvanta::desktop::shell {
namespace {

using testing::on_path;
using testing::VirtualDisplay;

// The window operations of the running program, over the pop-outs alone.
class PopoutApp : public app::AppHandle {
 public:
  explicit PopoutApp(PopoutWindows& popouts) : popouts_(popouts) {}
  bool emit(std::string_view, std::string_view) override { return true; }
  bool has_window(std::string_view label) override { return popouts_.has(label); }
  void show_window(std::string_view) override {}
  void focus_window(std::string_view) override {}
  void unminimize_window(std::string_view) override {}
  bool close_window(std::string_view label) override { return popouts_.close(label); }
  std::string build_window(const app::WindowSpec& spec) override { return popouts_.build(spec); }
  void exit(int) override {}

 private:
  PopoutWindows& popouts_;
};

// The titles of the pop-outs on screen; on the main thread.
std::vector<std::string> shown_titles() {
  std::vector<std::string> titles;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_window_get_title(w)) titles.emplace_back(gtk_window_get_title(w));
  }
  g_list_free(all);
  std::sort(titles.begin(), titles.end());
  return titles;
}

// Runs `steps` on a worker thread while this (the main) thread runs GTK
// until they are done.
void drive(std::function<void()> steps) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread worker([&] {
    steps();
    on_main([loop] { g_main_loop_quit(loop); });
  });
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);
}

std::string open(app::AppHandle& app, const std::string& label, const std::string& title) {
  try {
    return app::open_popout_window(app, label, title, "https://live.popout.test/session?id=1", 420, 300);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A call for the main thread made from another one before the main loop
// runs waits for the loop: it never runs on the caller (where it would
// build windows beside the main thread and hold the context the loop takes).
TEST(MainThread, ACallFromAnotherThreadBeforeTheLoopRunsOnTheMainThread) {
  const std::thread::id main_id = std::this_thread::get_id();
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  std::thread worker([&] {
    on_main([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  });
  worker.join();
  while (!ran) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(ran_on, main_id);
}

TEST(PopoutWindows, AClosedLabelIsFreeAtOnceAndAnOpenReplacesTheWindow) {
  for (const char* tool : {"Xvfb"})
    if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  VirtualDisplay display;
  ASSERT_TRUE(display.x) << display.server->output();
  // for the whole test: the web views' own processes open it too
  testkit::ScopedEnv on("DISPLAY", display.name);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  testkit::ScopedEnv hosts("CORVANTA_POPOUT_HOSTS", "popout.test");
  PopoutWindows popouts;
  PopoutApp app(popouts);

  std::vector<std::string> answers;
  bool free_after_close = false;
  drive([&] {
    answers.push_back(open(app, "live", "First"));
    answers.push_back(app::close_popout_window(app, "live"));
    free_after_close = !popouts.has("live");
    // the label closed a moment ago takes a new window at once
    answers.push_back(open(app, "live", "Second"));
    // and an open over a shown pop-out replaces it
    answers.push_back(open(app, "live", "Third"));
    answers.push_back(open(app, "other", "Other"));
  });
  EXPECT_EQ(answers, (std::vector<std::string>{"null", "null", "null", "null", "null"}));
  EXPECT_TRUE(free_after_close);
  EXPECT_EQ(shown_titles(), (std::vector<std::string>{"Other", "Third"}));
  EXPECT_EQ(popouts.labels(), (std::vector<std::string>{"live", "other"}));

  // the user's close (the window manager's close button) frees the label too
  GtkWindow* third = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (gtk_window_get_title(GTK_WINDOW(l->data)) == std::string_view("Third")) third = GTK_WINDOW(l->data);
  g_list_free(all);
  ASSERT_NE(third, nullptr);
  gtk_window_close(third);
  while (popouts.has("live")) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(shown_titles(), (std::vector<std::string>{"Other"}));
  drive([&] {
    answers.assign(
        {open(app, "live", "Fourth"), app::close_popout_window(app, "other"), app::close_popout_window(app, "other")});
  });
  EXPECT_EQ(answers, (std::vector<std::string>{"null", "null", "null"}));
  EXPECT_EQ(shown_titles(), (std::vector<std::string>{"Fourth"}));
  EXPECT_EQ(popouts.labels(), (std::vector<std::string>{"live"}));

  drive([&] { popouts.close("live"); });
  gdk_display_close(gdk_display_get_default());
}

}  // namespace
}  // namespace corvanta::desktop::shell
