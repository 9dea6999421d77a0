#include "shell/popouts.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <future>
#include <map>
#include <mutex>
#include <set>

#include "app/popout.h"
#include "corvanta/log/log.h"
#include "shell/main_thread.h"

namespace corvanta::desktop::shell {

void on_main(std::function<void()> fn) {
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) {
    fn();
    return;
  }
  // queued from every other thread, never run there: g_main_context_invoke
  // runs fn on the calling thread when no thread holds the context yet (the
  // main thread has not reached its loop), holding the context meanwhile,
  // so GTK ran on two threads and g_application_run could not acquire it
  auto* heap = new std::function<void()>(std::move(fn));
  GSource* idle = g_idle_source_new();
  g_source_set_priority(idle, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      idle,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(idle, main);
  g_source_unref(idle);
}

namespace {

auto& logger() { return log::logger("corvanta_desktop::shell"); }

// A pop-out shows outside pages: it stays on HTTPS pages of the allowed
// hosts, and opens no further windows.
gboolean decide_popout_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && app::popout_url_refusal(uri).empty())
    return FALSE;
  logger().info("Pop-out navigation refused: {}", uri ? uri : "");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

// The windows by label on the main thread, and their labels for has() from
// any thread. A label leaves both when its window is closed here or by the
// user, and only for that very window.
struct PopoutWindows::Windows {
  std::map<std::string, GtkWidget*, std::less<>> widgets;  // main thread only
  mutable std::mutex mutex;
  std::set<std::string, std::less<>> labels;  // guarded by mutex

  void forget(const std::string& label, GtkWidget* widget) {
    auto it = widgets.find(label);
    if (it == widgets.end() || it->second != widget) return;
    widgets.erase(it);
    std::lock_guard lock(mutex);
    labels.erase(label);
  }
};

PopoutWindows::PopoutWindows() : windows_(std::make_shared<Windows>()) {}

PopoutWindows::~PopoutWindows() = default;

bool PopoutWindows::has(std::string_view label) const {
  std::lock_guard lock(windows_->mutex);
  return windows_->labels.contains(label);
}

std::vector<std::string> PopoutWindows::labels() const {
  std::lock_guard lock(windows_->mutex);
  return {windows_->labels.begin(), windows_->labels.end()};
}

bool PopoutWindows::close(std::string_view label) {
  {
    std::lock_guard lock(windows_->mutex);
    auto held = windows_->labels.find(label);
    if (held == windows_->labels.end()) return false;
    windows_->labels.erase(held);
  }
  // destroyed, not asked to close: gtk_window_close only queues the request,
  // so the label would stay taken past a build() queued right after it, and
  // a pop-out has no close handler that could refuse anyway
  on_main([windows = windows_, label = std::string(label)] {
    auto it = windows->widgets.find(label);
    if (it == windows->widgets.end()) return;
    GtkWidget* widget = it->second;
    windows->forget(label, widget);
    gtk_widget_destroy(widget);
  });
  return true;
}

std::string PopoutWindows::build(const app::WindowSpec& spec) {
  auto built = std::make_shared<std::promise<std::string>>();
  auto result = built->get_future();
  on_main([windows = windows_, spec, built] {
    if (windows->widgets.contains(spec.label)) {
      built->set_value(fmt::format("a window with label `{}` already exists", spec.label));
      return;
    }
    // its own context: none of the application's scheme, scripts or bridge
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    g_object_unref(context);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_popout_policy), nullptr);
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(w, spec.label.c_str());
    gtk_window_set_title(GTK_WINDOW(w), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w), static_cast<int>(spec.width), static_cast<int>(spec.height));
    gtk_window_set_resizable(GTK_WINDOW(w), TRUE);
    gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view));
    g_object_set_data_full(G_OBJECT(w), "corvanta-label", g_strdup(spec.label.c_str()), g_free);
    // the user's close ends the window too; a window that outlives this
    // object finds it gone
    g_signal_connect_data(
        w, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
          auto windows = static_cast<std::weak_ptr<Windows>*>(data)->lock();
          const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "corvanta-label"));
          if (windows && label) windows->forget(label, widget);
        }),
        new std::weak_ptr<Windows>(windows),
        [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Windows>*>(data); }, GConnectFlags{});
    windows->widgets.emplace(spec.label, w);
    {
      std::lock_guard lock(windows->mutex);
      windows->labels.insert(spec.label);
    }
    webkit_web_view_load_uri(view, spec.url.c_str());
    gtk_widget_show_all(w);
    built->set_value({});
  });
  return result.get();
}

}  // namespace corvanta::desktop::shell
