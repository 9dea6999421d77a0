#include "shell/shell.h"

#include <glib-unix.h>
#include <sys/stat.h>
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_handle.h"
#include "app/config.h"
#include "app/startup.h"
#include "app/dispatch.h"
#include "app/launcher.h"
#include "app/microphone.h"
#include "app/plugins.h"
#include "app/tray.h"
#include "app/version.h"
#include "assets/assets.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/files/files.h"
#include "corvanta/files/private.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/process/command.h"
#include "corvanta/runtime/blocking.h"
#include "shell/bridge.js.h"
#include "shell/main_thread.h"
#include "shell/popouts.h"
#include "shell/tray_indicator.h"
#include "shell/window_calls.h"

namespace corvanta::desktop::shell {
namespace {

auto& logger() { return log::logger("corvanta_desktop::shell"); }

constexpr const char* kScheme = "corvanta";
// when the tray is built, in ms after the application's start: the page's
// first screen is drawn well within it, even on two busy cores
constexpr guint kTrayAfterMs = 3000;
constexpr std::string_view kAppOrigin = "corvanta://localhost/";
// the development server (live reload), known to Debug builds only; set once
// before the window opens
std::string g_dev_server;

// The creation mask the window found, the user's; -1 before run() set the
// window's own.
std::atomic<int> g_user_mask{-1};

// Opens `uri` with the user's handler for it, the child started under the
// user's mask. The window's own mask stays on this process, and so on every
// thread of it, the whole time: a mask loosened around the launch would be
// loosened for whatever another thread writes meanwhile. A handler that is
// no desktop entry is started the plain way, under the window's mask:
// stricter, never looser.
bool launch_for_user(const char* uri, GError** error) {
  char* scheme = g_uri_parse_scheme(uri);
  GAppInfo* info = scheme != nullptr ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
  g_free(scheme);
  const int mask = g_user_mask.load();
  if (info == nullptr || !G_IS_DESKTOP_APP_INFO(info) || mask < 0) {
    if (info != nullptr) g_object_unref(info);
    return g_app_info_launch_default_for_uri(uri, nullptr, error) != FALSE;
  }
  GList uris{const_cast<char*>(uri), nullptr, nullptr};
  const gboolean ok = g_desktop_app_info_launch_uris_as_manager(
      G_DESKTOP_APP_INFO(info), &uris, nullptr, G_SPAWN_SEARCH_PATH,
      [](gpointer m) { ::umask(static_cast<mode_t>(GPOINTER_TO_INT(m))); }, GINT_TO_POINTER(mask), nullptr, nullptr,
      error);
  g_object_unref(info);
  return ok != FALSE;
}

// The window's own mask for as long as it runs: WebKit's helper processes,
// started whenever WebKit needs one, write its data and cache under the
// mask they start with, so the window's files are its user's alone (0600,
// folders 0700) whatever the user's mask. What the window starts or writes
// for the user (the daemon, the browser, a design, a plugin's file) still
// gets the user's mask.
class WindowMask {
 public:
  WindowMask() : user_(::umask(077)) {
    g_user_mask.store(static_cast<int>(user_));
    process::set_child_umask(user_);
    files::set_user_creation_mask(user_);
  }
  ~WindowMask() {
    files::set_user_creation_mask(std::nullopt);
    process::set_child_umask(std::nullopt);
    g_user_mask.store(-1);
    ::umask(user_);
  }
  WindowMask(const WindowMask&) = delete;
  WindowMask& operator=(const WindowMask&) = delete;

 private:
  mode_t user_;
};

// Where WebKit keeps the window's data (local storage, media keys, HSTS)
// and its cache: its default places, the program's folders under the XDG
// data and cache folders.
constexpr const char* kWebKitFolder = "corvanta-desktop";

std::filesystem::path window_data_folder() { return std::filesystem::path(g_get_user_data_dir()) / kWebKitFolder; }

// A web context whose data and cache folders are the user's alone (0700,
// made so or tightened) before WebKit writes in them.
WebKitWebContext* private_web_context() {
  const std::filesystem::path data = window_data_folder();
  const std::filesystem::path cache = std::filesystem::path(g_get_user_cache_dir()) / kWebKitFolder;
  try {
    files::make_private_folder(data);
    files::make_private_folder(cache);
  } catch (const std::system_error& e) {
    app::fail_start(fmt::format("cannot make the window's data folder private: {}", e.what()));
  }
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

// The page's background (the colour its own style paints it in before any
// script runs), for the window and its view before their first frame: GTK
// paints a window in its theme's grey and the view paints white until the
// web process sends it the page's first frame, a quarter of a second of a
// light window at every start otherwise.
const GdkRGBA& page_background() {
  static const GdkRGBA colour = [] {
    const assets::Colour c = assets::page_background();
    return GdkRGBA{c.red / 255.0, c.green / 255.0, c.blue / 255.0, 1.0};
  }();
  return colour;
}

// The window's own ground in the page's background, under whatever its
// theme says; before the window is shown, so that its first frame has it.
void paint_window_as_page(GtkWidget* window) {
  char* colour = gdk_rgba_to_string(&page_background());
  const std::string rule = fmt::format("window {{ background-color: {}; background-image: none; }}", colour);
  g_free(colour);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  // and the window system's own, which it fills the window with when it is
  // mapped, before GTK draws anything (what was beneath showed through)
  g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                     gdk_window_set_background_rgba(gtk_widget_get_window(w), &page_background());
                     G_GNUC_END_IGNORE_DEPRECATIONS
                   }),
                   nullptr);
}

// What GTK draws for the page (a select's list, a menu, a dialog, the
// tray's menu) is in the dark variant of the theme, not light over the dark
// window. Reading that variant (25 ms, after the theme's own) is no part of
// the window's first screen, whose colours are the page's own and its
// window's: it is read once the first screen is drawn, or before, when GTK
// is first asked to draw something of its own. Main thread only.
void use_dark_theme() {
  static bool dark = false;
  if (std::exchange(dark, true)) return;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
}

// How long an orderly end waits for the page's picture of its screen.
constexpr guint kKeptScreenWaitMs = 300;
// What the page is asked for it: a JSON text, or null for nothing to keep.
constexpr const char* kKeptScreenCall = "typeof corvantaKeptScreen === \"function\" ? corvantaKeptScreen() : null";

// No picture for the next start: the one kept is removed (why, at debug
// level: never the picture's own text).
void drop_kept_screen(std::string_view why) {
  std::error_code ec;
  std::filesystem::remove(window_data_folder() / assets::kKeptScreenFile, ec);
  logger().debug("No picture of the screen kept: {}", why);
}

// The page's picture for the next start, when it passes the gate the start
// will put it through again.
void keep_screen(const std::string& json) {
  const auto gate = assets::kept_screen_gate(json);
  if (!gate.screen) return drop_kept_screen(gate.refused);
  try {
    files::write_atomic(window_data_folder() / assets::kKeptScreenFile, json, 0600, files::Durability::process);
    logger().debug("Picture of the screen kept ({} bytes)", json.size());
  } catch (const std::exception& e) {
    logger().debug("Picture of the screen not written: {}", e.what());
    drop_kept_screen("not written");
  }
}

bool trusted_page(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  if (!g_dev_server.empty() && u.starts_with(g_dev_server)) return true;
  return u.starts_with(kAppOrigin);
}

// Whether uri is the daemon's page preview (its proxy on this machine's
// loopback, at the health port): the one outside page a frame of window
// "main" may show.
bool preview_page(const char* uri) {
  GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
  if (parsed == nullptr) return false;
  const char* host = g_uri_get_host(parsed);
  const std::string_view h = host ? host : "";
  const bool preview = std::string_view(g_uri_get_scheme(parsed)) == "http" && g_uri_get_userinfo(parsed) == nullptr &&
                       (h == "localhost" || h == "127.0.0.1" || h == "::1") &&
                       g_uri_get_port(parsed) == app::daemon_port() + 1 &&
                       std::string_view(g_uri_get_path(parsed)) == "/preview/proxy";
  g_uri_unref(parsed);
  return preview;
}

class Shell : public app::AppHandle {
 public:
  Shell(const app::AppContext& context, app::ManagedState& state)
      : context_(context),
        dispatcher_(*this, state, [this](std::function<void()> job) { pool_.submit(std::move(job)); }),
        plugins_(
            *this,
            [](const std::string& uri) {
              GError* error = nullptr;
              if (launch_for_user(uri.c_str(), &error)) return std::string();
              std::string text = error ? error->message : "cannot open " + uri;
              if (error) g_error_free(error);
              return text;
            },
            [this](std::string ns, std::string command, std::string args_json, app::Responder done) {
              // GTK lives on the main thread; a dialog answers from there once
              // the user has
              on_main([this, ns = std::move(ns), command = std::move(command), args_json = std::move(args_json),
                       done = std::move(done)] {
                use_dark_theme();
                window_system_call(MainWindow{window, view, popouts_.labels()}, ns, command, args_json, done);
              });
            },
            [this](std::function<void()> job) { pool_.submit(std::move(job)); }) {}

  ~Shell() override {
    if (tray_timer_ != 0) g_source_remove(tray_timer_);
    if (pull_) end_pull();
  }
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;

  // --- AppHandle: every operation runs on the main thread
  bool emit(std::string_view event, std::string_view payload_json) override {
    if (event.empty()) return false;
    std::string name;
    json::write_string(name, event);
    std::string code = fmt::format("window.__corvanta && window.__corvanta.__emit({}, {});", name, payload_json);
    on_main([this, code = std::move(code)] {
      if (view != nullptr)
        webkit_web_view_evaluate_javascript(view, code.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    logger().debug("event {}", event);
    return true;
  }
  bool has_window(std::string_view label) override {
    if (label == app::kMainWindow) return main_open_.load();
    return popouts_.has(label);
  }
  void show_window(std::string_view label) override {
    if (label == app::kMainWindow)
      on_main([this] {
        if (window) gtk_widget_show(window);
      });
  }
  void focus_window(std::string_view label) override {
    if (label == app::kMainWindow)
      on_main([this] {
        if (window) gtk_window_present(GTK_WINDOW(window));
      });
  }
  void unminimize_window(std::string_view label) override {
    if (label == app::kMainWindow)
      on_main([this] {
        if (window) gtk_window_deiconify(GTK_WINDOW(window));
      });
  }
  bool close_window(std::string_view label) override {
    if (label != app::kMainWindow) return popouts_.close(label);
    if (!main_open_.load()) return false;
    on_main([this] {
      if (window) gtk_window_close(GTK_WINDOW(window));
    });
    return true;
  }
  std::string build_window(const app::WindowSpec& spec) override {
    on_main(use_dark_theme);
    return popouts_.build(spec);
  }
  void exit(int code) override {
    exit_code_ = code;
    on_main([this] { quit(); });
  }

  // An orderly end (a signal, the tray's quit, the page's exit): the page's
  // picture of its screen kept, then the application quits. Asked again
  // while the page is asked, it quits at once. Main thread only.
  void quit();
  // The main window's close by the user: the picture kept, then the close
  // goes on as any close; whether the close waits for it.
  bool close_waits_for_picture();

  int exit_code() const { return exit_code_; }

  // The web view of window "main", loading its page: made before the
  // window (and before the application is registered), so that its web
  // process starts while the rest of the start-up runs.
  void make_view();
  void create_main_window();
  // A view made for a window that never opened (this start handed its
  // window to the program already running).
  void drop_unused_view();
  // The tray's status line and the page's follow the daemon's launcher from
  // the application's start on.
  void watch_daemon();
  void build_tray();
  // Starts (or finds) the daemon while the window and its page load: the
  // page's start_local_daemon then answers with it instead of starting it.
  void start_daemon_early();
  // The page's load has started (its web process runs): the daemon's
  // early start, when it waits for that.
  void page_load_started();
  // The first instance's start: the daemon's start at once, the tray (and
  // the theme's dark variant) once the window's first screen is drawn.
  void started_first_instance();
  void forward_deep_links(const std::vector<std::string>& urls);
  void on_message(const std::string& text);
  gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  // Whether the user asked for the latest outside navigation to uri (which
  // is then forgotten).
  bool take_user_request(std::string_view uri);
  void open_in_browser(const char* uri);

 private:
  // Asks the page of window "main" for its picture of the screen, then
  // keeps it (or removes the one kept) and runs `then`, within
  // kKeptScreenWaitMs whatever the page does; false (and `then` not run)
  // when there is no page to ask. One at a time; main thread only.
  bool pull_picture(std::function<void()> then);
  void pulled(const std::optional<std::string>& json, std::string_view why);
  // The pull's continuation; the pull forgotten, its wait and its call stopped.
  std::function<void()> end_pull();
  struct Pull {
    std::function<void()> then;
    guint timer = 0;
    GCancellable* cancellable = nullptr;
    ~Pull() {
      if (cancellable != nullptr) g_object_unref(cancellable);
    }
  };
  std::shared_ptr<Pull> pull_;  // the pull under way
  bool close_pulled_ = false;   // the window's close has had its pull

  // the latest outside navigations of window "main" and whether the user
  // asked for each; main thread only
  static constexpr std::size_t kRememberedNavigations = 16;
  std::deque<std::pair<std::string, bool>> outside_navigations_;
  GtkMenuItem* status_item_ = nullptr;  // the tray's status line
  PopoutWindows popouts_;
  const app::AppContext& context_;
  runtime::BlockingPool pool_;
  app::Dispatcher dispatcher_;
  app::PluginCommands plugins_;
  std::atomic<bool> main_open_{false};
  std::atomic<int> exit_code_{0};
  // what the bridge script of this run signs its messages with; known to
  // that script alone
  const std::string bridge_key_ = crypto::to_hex(crypto::random_bytes(32));
  std::uint64_t refused_messages_ = 0;  // main thread only
  guint tray_timer_ = 0;                // main thread only: the tray is still to come
  bool daemon_waits_for_page_ = false;  // main thread only: its early start comes with the page's load
};

void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* host_path = webkit_uri_scheme_request_get_path(request);
  // the page takes the picture kept at the last end, once
  auto served =
      assets::answer(host_path ? host_path : "/", [] { return assets::take_kept_screen(window_data_folder()); });
  GBytes* bytes = g_bytes_new(served.body.data(), served.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(served.body.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : served.headers) {
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // where a slow start spends its time, beside the page's load steps
  logger().debug("served {} ({} bytes)", served.key, served.body.size());
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// What the window's right-click menu keeps: the editing actions of what is
// selected or editable (Copy, Paste, spelling, emoji), never the browser's
// navigation (Reload reloaded the whole application), downloads or the
// inspector. An allow-list: an action a later WebKit adds stays out.
bool editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS: return true;
    default: return false;
  }
}

// Leaves the menu its editing actions, one separator between groups of
// them; TRUE (no menu at all) when none is left.
gboolean keep_editing_actions(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // GTK draws the menu: in the dark variant however soon it is opened
  use_dark_theme();
  std::vector<WebKitContextMenuItem*> dropped;
  // a separator is kept only after a kept action and before the next one
  bool after_separator = true;
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (after_separator) dropped.push_back(item);
      after_separator = true;
    } else if (editing_action(webkit_context_menu_item_get_stock_action(item))) {
      after_separator = false;
    } else {
      dropped.push_back(item);
    }
  }
  for (auto* item : dropped) webkit_context_menu_remove(menu, item);
  const guint left = webkit_context_menu_get_n_items(menu);
  if (left > 0) {
    auto* last = webkit_context_menu_get_item_at_position(menu, left - 1);
    if (webkit_context_menu_item_is_separator(last)) webkit_context_menu_remove(menu, last);
  }
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

bool web_address(const char* uri) { return g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://"); }

// Window "main" shows the application's own pages; its frames may show the
// daemon's page preview and nothing else of the web. Which frame a
// navigation is for is known only once its answer arrives: the preview is
// stopped there when it would replace the page itself. Any other web address
// is refused before it is asked for, and opened in the user's browser when
// the user clicked it.
gboolean Shell::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      // never the application's own pages in a frame: the preview's page
      // could put one there, and it would reach the page's bridge
      if (!trusted_page(uri)) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (trusted_page(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (uri != nullptr && take_user_request(uri)) open_in_browser(uri);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool asked = webkit_navigation_action_is_user_gesture(action);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (trusted_page(uri)) return FALSE;
    if (preview_page(uri)) {
      // the preview's frame, or the page itself: the answer tells
      outside_navigations_.emplace_back(uri, asked);
      if (outside_navigations_.size() > kRememberedNavigations) outside_navigations_.pop_front();
      return FALSE;
    }
  }
  // a new window, another scheme, or any other page: never in the program;
  // a web address opens in the user's browser, and only when the user
  // clicked it
  webkit_policy_decision_ignore(decision);
  if (uri != nullptr && asked && web_address(uri)) open_in_browser(uri);
  return TRUE;
}

bool Shell::take_user_request(std::string_view uri) {
  for (auto it = outside_navigations_.rbegin(); it != outside_navigations_.rend(); ++it) {
    if (it->first != uri) continue;
    const bool asked = it->second;
    outside_navigations_.erase(std::next(it).base());
    return asked;
  }
  return false;
}

void Shell::open_in_browser(const char* uri) {
  GError* error = nullptr;
  if (!launch_for_user(uri, &error))
    logger().warn("cannot open {} in the browser: {}", uri, error ? error->message : "no handler");
  if (error) g_error_free(error);
}

void Shell::on_message(const std::string& text) {
  // only the application's own pages in window "main" may invoke anything
  if (view == nullptr || !trusted_page(webkit_web_view_get_uri(view))) return;
  auto msg = json::parse(text);
  const json::Value* key = msg && msg->is_object() ? msg->find("key") : nullptr;
  if (key == nullptr || !key->is_string() || !crypto::constant_time_equal(key->as_string(), bridge_key_)) {
    // a frame's page (the preview's, or one inside it) or a page's own
    // script that went around the bridge; a page posting in a loop is told
    // of now and then, not each time
    ++refused_messages_;
    if (refused_messages_ <= 10 || refused_messages_ % 1000 == 0)
      logger().warn("Refused a message to the bridge that did not come from the application's page ({} so far)",
                    refused_messages_);
    return;
  }
  const json::Value* id = msg->find("id");
  const json::Value* cmd = msg->find("cmd");
  const json::Value* args = msg->find("args");
  if (id == nullptr || !id->is_u64() || cmd == nullptr || !cmd->is_string()) return;
  const std::uint64_t call = id->as_u64();
  std::string args_json = args ? json::to_string(*args) : "{}";
  auto settle = [this, call](app::Reply r) {
    std::string value = r.ok ? r.text : std::string();
    if (!r.ok) json::write_string(value, r.text);
    std::string code = fmt::format("window.__corvanta.__settle({}, {}, {});", call, r.ok ? "true" : "false", value);
    on_main([this, code = std::move(code)] {
      if (view != nullptr)
        webkit_web_view_evaluate_javascript(view, code.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  };
  if (cmd->as_string().starts_with("plugin:")) {
    // the framework's namespaced commands pass the permission tables first;
    // the message is the application's own page's (checked above)
    plugins_.invoke(cmd->as_string(), args_json, app::Caller{"main", std::string(app::kAppOrigin)}, settle);
    return;
  }
  dispatcher_.invoke(cmd->as_string(), args_json, settle);
}

// The microphone question, once, as a dialog over the main window.
void ask_for_microphone(GtkWindow* parent, std::function<void(bool)> answer) {
  use_dark_theme();
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s",
                                             std::string(app::kMicUsageText).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Allow microphone access?");
  auto* held = new std::function<void(bool)>(std::move(answer));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<std::function<void(bool)>> a(static_cast<std::function<void(bool)>*>(data));
                     gtk_widget_destroy(GTK_WIDGET(d));
                     (*a)(response == GTK_RESPONSE_YES);
                   }),
                   held);
  gtk_widget_show_all(dialog);
}

bool Shell::pull_picture(std::function<void()> then) {
  if (pull_ || view == nullptr || !trusted_page(webkit_web_view_get_uri(view))) return false;
  auto pull = std::make_shared<Pull>();
  pull->then = std::move(then);
  pull->cancellable = g_cancellable_new();
  pull->timer = g_timeout_add(
      kKeptScreenWaitMs,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<Shell*>(data);
        self->pull_->timer = 0;
        self->pulled(std::nullopt, "the page did not answer in time");
        return G_SOURCE_REMOVE;
      },
      this);
  pull_ = pull;
  struct Asked {
    std::weak_ptr<Pull> pull;
    Shell* shell;
  };
  webkit_web_view_evaluate_javascript(
      view, kKeptScreenCall, -1, nullptr, nullptr, pull->cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (error != nullptr) g_error_free(error);
        std::optional<std::string> json;
        std::string_view why;
        if (value == nullptr) {
          why = "the page's call failed";
        } else if (jsc_value_is_string(value)) {
          char* text = jsc_value_to_string(value);
          json = text != nullptr ? text : "";
          g_free(text);
        } else {
          why = jsc_value_is_null(value) ? "the page keeps none" : "the page's answer is no text";
        }
        if (value != nullptr) g_object_unref(value);
        // a pull that ended meanwhile (its wait ran out, the program ended) has no use for it
        if (const auto pull = asked->pull.lock(); pull && pull == asked->shell->pull_) asked->shell->pulled(json, why);
      },
      new Asked{pull, this});
  return true;
}

void Shell::pulled(const std::optional<std::string>& json, std::string_view why) {
  if (!pull_) return;
  auto then = end_pull();
  if (json)
    keep_screen(*json);
  else
    drop_kept_screen(why);
  then();
}

std::function<void()> Shell::end_pull() {
  const auto pull = std::exchange(pull_, nullptr);
  if (pull->timer != 0) g_source_remove(std::exchange(pull->timer, 0));
  g_cancellable_cancel(pull->cancellable);
  return std::move(pull->then);
}

void Shell::quit() {
  const auto quit_now = [this] { g_application_quit(G_APPLICATION(app)); };
  if (pull_) {
    logger().debug("Asked to end again while the page's picture was asked for: ending at once");
    end_pull();
    quit_now();
    return;
  }
  if (!pull_picture(quit_now)) quit_now();
}

bool Shell::close_waits_for_picture() {
  if (close_pulled_) return false;
  if (pull_) return true;  // the pull under way ends it, as it was asked to
  return pull_picture([this] {
    close_pulled_ = true;
    if (window != nullptr) gtk_window_close(GTK_WINDOW(window));
  });
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  self->window = nullptr;
  self->view = nullptr;
  std::string token;
  try {
    token = app::read_daemon_token();
  } catch (const std::exception&) {
  }
  app::request_shutdown(static_cast<std::uint16_t>(app::daemon_port() + 1), token, std::chrono::seconds(30));
  logger().info("Daemon shutdown requested on window close");
}

void Shell::make_view() {
  WebKitWebContext* context = private_web_context();
  webkit_web_context_register_uri_scheme(context, kScheme, serve_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bridge = bridge_script(bridge_key_);
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler(content, "corvanta");
  g_signal_connect(content, "script-message-received::corvanta",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     char* text = jsc_value_to_string(value);
                     static_cast<Shell*>(data)->on_message(text ? text : "");
                     g_free(text);
                   }),
                   this);

  view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  webkit_web_view_set_background_color(view, &page_background());
  WebKitSettings* settings = webkit_web_view_get_settings(view);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  // the page's console (among it the line that says where its start went)
  // in the program's output, when the program logs for debugging
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, logger().should_log(spdlog::level::debug));
  // a right-click offers what edits text, not the browser's Back, Forward, Stop and Reload
  g_signal_connect(view, "context-menu", G_CALLBACK(keep_editing_actions), nullptr);
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer data) {
                     return static_cast<Shell*>(data)->decide_policy(d, t);
                   }),
                   this);
  // an outside page that fails to load leaves the application's page as it
  // was, instead of an error page in its place (and opens in the browser
  // when the user asked for it: it may load there)
  g_signal_connect(
      view, "load-failed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) -> gboolean {
        // a load stopped by the policy above shows nothing anyway
        if (uri == nullptr || trusted_page(uri) ||
            g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
            g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
          return FALSE;
        auto* self = static_cast<Shell*>(data);
        if (self->take_user_request(uri)) self->open_in_browser(uri);
        return TRUE;
      }),
      this);
  // where a slow start spends its time: started, redirected, committed, finished
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     logger().debug("page load step {}", static_cast<int>(event));
                     if (event == WEBKIT_LOAD_STARTED) static_cast<Shell*>(data)->page_load_started();
                   }),
                   this);
  // a select's list is GTK's: in the dark variant however soon it is
  // opened (the right-click menu's handler sees to its own)
  g_signal_connect(view, "show-option-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitOptionMenu*, GdkEvent*, GdkRectangle*, gpointer) -> gboolean {
                     use_dark_theme();
                     return FALSE;
                   }),
                   nullptr);
  // the page may record only once the user said yes to the microphone
  g_signal_connect(view, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                     if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
                     auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
                     if (webkit_user_media_permission_is_for_audio_device(media) &&
                         !webkit_user_media_permission_is_for_video_device(media) &&
                         app::read_mic_decision() == app::MicDecision::granted)
                       webkit_permission_request_allow(request);
                     else
                       webkit_permission_request_deny(request);
                     return TRUE;
                   }),
                   nullptr);

  // held until the window takes it
  g_object_ref_sink(view);
  webkit_web_view_load_uri(view, (std::string(kAppOrigin) + context_.config.windows.front().url).c_str());
}

void Shell::drop_unused_view() {
  if (view == nullptr || window != nullptr) return;
  gtk_widget_destroy(GTK_WIDGET(view));
  g_object_unref(view);
  view = nullptr;
}

void Shell::create_main_window() {
  if (view == nullptr) make_view();
  const app::WindowConfig& main_window = context_.config.windows.front();
  window = gtk_application_window_new(app);
  close_pulled_ = false;  // this window's close keeps its own picture
  gtk_widget_set_name(window, main_window.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), main_window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), main_window.width, main_window.height);
  GdkGeometry min{};
  min.min_width = main_window.min_width;
  min.min_height = main_window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), main_window.resizable);
  if (main_window.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  paint_window_as_page(window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_object_unref(view);  // the window's now
  // closed by the user: the page's picture of its screen kept first
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     return static_cast<Shell*>(data)->close_waits_for_picture() ? TRUE : FALSE;
                   }),
                   this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  main_open_ = true;
  g_signal_connect(window, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Shell*>(data)->main_open_ = false; }), this);
  gtk_widget_show_all(window);
  logger().debug("start step: window shown");
}

void Shell::build_tray() {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : app::kTrayItems) {
    GtkWidget* w = gtk_menu_item_new_with_label(std::string(item.text).c_str());
    gtk_widget_set_sensitive(w, item.enabled);
    if (item.id == "status") status_item_ = GTK_MENU_ITEM(w);
    g_object_set_data_full(G_OBJECT(w), "corvanta-id", g_strdup(std::string(item.id).c_str()), g_free);
    g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "corvanta-id"));
                       app::handle_tray_menu_event(*static_cast<Shell*>(data), id ? id : "");
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  gtk_menu_item_set_label(status_item_, app::tray_status_text(app::launcher_state()).c_str());
  // the window's icon, by name: com.corvanta.app.png beside the program
  // (the build folder), else from the icon theme (an installed program)
  std::error_code ec;
  const std::string program_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
  AppIndicator* indicator = new_tray_indicator(GTK_MENU(menu), program_dir);
  // kept for the whole run, like the menu it holds
  g_object_set_data_full(G_OBJECT(app), "corvanta-tray", indicator, g_object_unref);
}

void Shell::watch_daemon() {
  // the tray's status line, once it is there, from whichever thread
  // changes the launcher
  app::watch_launcher([this](const app::LauncherState& state) {
    on_main([this, text = app::tray_status_text(state)] {
      if (status_item_ != nullptr) gtk_menu_item_set_label(status_item_, text.c_str());
    });
    // and the page's status line
    emit("local-daemon", app::launcher_state_json(state));
  });
}

void Shell::started_first_instance() {
  watch_daemon();
  // The daemon's start (a process and its listeners, tens of milliseconds
  // of a core) waits for the page's load to start: beside the web
  // process's own start it took a core that process needed, and the page
  // asks for the daemon only once its script runs. A view that never
  // loads leaves the start to the page's own ask.
  if (view != nullptr)
    daemon_waits_for_page_ = true;
  else
    start_daemon_early();
  // The tray and the theme's dark variant are no part of the window's first
  // screen, and building the tray (its menu, the indicator's exports on the
  // session bus, the status icon it falls back to without a tray host) took
  // the two cores the window and its web process start on: both come once
  // the first screen is drawn, at the page's own bound for what that screen
  // does not need.
  tray_timer_ = g_timeout_add(
      kTrayAfterMs,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<Shell*>(data);
        self->tray_timer_ = 0;
        use_dark_theme();
        self->build_tray();
        logger().debug("start step: tray built");
        return G_SOURCE_REMOVE;
      },
      this);
}

void Shell::page_load_started() {
  if (std::exchange(daemon_waits_for_page_, false)) start_daemon_early();
}

void Shell::start_daemon_early() {
  pool_.submit([] {
    try {
      app::start_local_daemon();
    } catch (const std::exception& e) {
      // the page's own start tries again and shows why
      logger().warn("The daemon did not start with the window: {}", e.what());
    }
  });
}

void Shell::forward_deep_links(const std::vector<std::string>& urls) {
  json::Array list;
  for (const auto& u : urls) list.emplace_back(u);
  if (!emit("deep-link", json::to_string(json::Value(std::move(list)))))
    logger().warn("Failed to emit deep-link event: {}", "invalid event name");
}

}  // namespace

void choose_renderer() {
  std::error_code ec;
  for (const auto& node : std::filesystem::directory_iterator("/dev/dri", ec))
    if (node.path().filename().string().starts_with("renderD")) return;
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

int run(int argc, char** argv, const app::AppContext& context, app::ManagedState& state) {
  const WindowMask mask;
  if (context.config.dev_url) g_dev_server = *context.config.dev_url;
  // checked before the application is built: GTK would otherwise end the
  // process itself, with its own message
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = std::getenv("DISPLAY");
    app::fail_start(fmt::format("cannot open display: {}", display != nullptr ? display : ""));
  }
  // where a slow start spends its time before the page loads, step by
  // step, beside the page's load steps (and WebKitGTK's own start's, which
  // the start-up benchmark runs in turns with this one)
  logger().debug("start step: GTK set up");
  gtk_settings_get_default();
  logger().debug("start step: theme read");
  // the default icon of every window: the pixels drawn at build time,
  // borrowed from constant data
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, context.icon.width,
                                             context.icon.height, context.icon.width * 4, nullptr, nullptr);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
  Shell shell(context, state);
  shell.make_view();
  logger().debug("start step: view made");
  app::set_mic_prompt([&shell](std::function<void(bool)> answer) {
    on_main([&shell, answer = std::move(answer)]() mutable {
      ask_for_microphone(shell.window ? GTK_WINDOW(shell.window) : nullptr, std::move(answer));
    });
  });
  shell.app = gtk_application_new(std::string(app::kIdentifier).c_str(), G_APPLICATION_HANDLES_OPEN);
  // the first instance only (a second one hands its start to it)
  g_signal_connect(shell.app, "startup", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* s = static_cast<Shell*>(data);
                     logger().debug("start step: application registered");
                     s->started_first_instance();
                   }),
                   &shell);
  // a signal that asks the program to end ends it as the tray's quit does,
  // the daemon it started with it
  struct Ending {
    Shell* shell;
    int signal;
  } endings[] = {{&shell, SIGTERM}, {&shell, SIGINT}, {&shell, SIGHUP}};
  std::vector<guint> watches;
  for (auto& ending : endings)
    watches.push_back(g_unix_signal_add(
        ending.signal,
        +[](gpointer data) -> gboolean {
          const auto* e = static_cast<const Ending*>(data);
          logger().info("Received SIG{}: quitting", sigabbrev_np(e->signal));
          e->shell->quit();
          return G_SOURCE_CONTINUE;
        },
        &ending));
  // the first start opens window "main"; a second start reaches this
  // process over D-Bus and brings the window forward
  g_signal_connect(shell.app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* s = static_cast<Shell*>(data);
                     if (s->window == nullptr) {
                       s->create_main_window();
                       logger().info("Corvanta app initialized");
                       return;
                     }
                     s->show_window(app::kMainWindow);
                     s->focus_window(app::kMainWindow);
                     s->unminimize_window(app::kMainWindow);
                   }),
                   &shell);
  g_signal_connect(shell.app, "open", G_CALLBACK(+[](GApplication*, GFile** files, gint n, gchar*, gpointer data) {
                     auto* s = static_cast<Shell*>(data);
                     if (s->window == nullptr) {
                       s->create_main_window();
                       logger().info("Corvanta app initialized");
                     }
                     std::vector<std::string> urls;
                     for (gint i = 0; i < n; ++i) {
                       char* uri = g_file_get_uri(files[i]);
                       if (uri) urls.emplace_back(uri);
                       g_free(uri);
                     }
                     // passed on unchanged: the front end treats them as untrusted hints
                     s->forward_deep_links(urls);
                   }),
                   &shell);
  int status = g_application_run(G_APPLICATION(shell.app), argc, argv);
  // a second signal while the daemon stops ends the program at once
  for (guint w : watches) g_source_remove(w);
  shell.drop_unused_view();
  app::watch_launcher(nullptr);
  // however the application ended (the tray's quit, the window closed, the
  // page's exit), the daemon it started ends with it; one it found running
  // serves on
  app::stop_started_daemon();
  g_object_unref(shell.app);
  app::set_mic_prompt(nullptr);
  return status != 0 ? status : shell.exit_code();
}

}  // namespace corvanta::desktop::shell
