#pragma once
// The program's own shell (shell::run, with the program's context) on this
// test's main thread, on a virtual display with a session bus of its own,
// driven from a second thread as a user and a page would: pages loaded into
// window "main" under the application's origin, scripts run in them (with
// the user's gesture, as WebKitGTK runs them), GTK's windows looked at.
// A stand-in daemon answers the health check of the front end's start (or,
// for a session made with RealDaemon, the page's start_local_daemon starts
// the real corvanta-daemon in this HOME), and a stand-in browser, the
// system's default for web addresses, writes down every address it is
// asked to open.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/config.h"
#include "app/managed_state.h"
#include "corvanta/json/write.h"
#include "chromium_page.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/plain_git.h"
#include "corvanta/testkit/program.h"
#include "corvanta/testkit/temp.h"
#include "shell/main_thread.h"
#include "shell/shell.h"
#include "virtual_display.h"

namespace corvanta::desktop::shell::testing {

// The JSON string of s, to put a text into a script run in the page.
inline std::string json_text(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

// fn's value, fn run on the GTK main thread; call from the driver thread.
template <class F>
auto on_main_value(F fn) -> decltype(fn()) {
  std::promise<decltype(fn())> done;
  auto value = done.get_future();
  on_main([&] { done.set_value(fn()); });
  return value.get();
}

// A script that clicks the first element matching `selector` whose text
// starts with `text`; true when there was one.
inline std::string click(const std::string& selector, const std::string& text = "") {
  return "(() => { const e = [...document.querySelectorAll(" + json_text(selector) +
         ")].find((e) => e.textContent.trim().startsWith(" + json_text(text) +
         ")); if (!e || e.disabled) return false; e.click(); return true; })()";
}

// A script that types `value` into the input matching `selector` as a
// person would (React follows the input event, not the property); true
// when there was one.
inline std::string fill(const std::string& selector, const std::string& value) {
  return "(() => { const e = document.querySelector(" + json_text(selector) +
         "); if (!e) return false; Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, " +
         json_text(value) + "); e.dispatchEvent(new Event('input', { bubbles: true })); return true; })()";
}

// git's answer in `dir`, as a person's git in a terminal gives it (the
// window tests' repositories are made with it); the test fails when git did
// not do it, or, with `stops`, when it went through (a merge meant to stop
// on a conflict).
inline std::string git_in(const std::filesystem::path& dir, std::vector<std::string> args, bool stops = false) {
  const auto r = testkit::plain_git(dir, std::move(args));
  EXPECT_EQ(r.status.success(), !stops) << r.out << r.err;
  return r.out;
}

// A script whose value lists what of the screen shown is beyond its edge
// or beyond a box that clips it (a control, or the screen scrolling
// sideways), and the controls whose own words are cut inside them: a
// select's chosen option wider than the room the select gives it, a
// button's text past its box, an empty field's hint wider than its content
// box; "[]" when nothing is. Widths are measured in the page: a text with
// the control's own font, and a select's need as the engine lays out a
// copy of it holding the chosen option alone at its natural width (its
// arrow is the engine's, inside the box but outside the padding).
inline std::string controls_beyond_edges() {
  return R"js((() => {
  const main = document.querySelector('main');
  const out = [];
  if (main.scrollWidth > main.clientWidth + 1) out.push('the screen scrolls sideways');
  const name = (c) => c.getAttribute('aria-label') || c.labels?.[0]?.textContent.trim() || c.textContent.trim() || c.id;
  const pen = document.createElement('canvas').getContext('2d');
  const wide = (c, text) => {
    const s = getComputedStyle(c);
    pen.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
    return pen.measureText(text).width;
  };
  const room = (c) => {
    const s = getComputedStyle(c);
    return c.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
  };
  const needs = (select, text) => {
    const s = getComputedStyle(select);
    const copy = document.createElement('select');
    for (const p of ['font-family', 'font-size', 'font-weight', 'font-style', 'letter-spacing', 'text-transform',
                     'padding-left', 'padding-right', 'border-left-width', 'border-right-width', 'border-style',
                     'box-sizing', '-webkit-appearance'])
      copy.style.setProperty(p, s.getPropertyValue(p));
    Object.assign(copy.style, { position: 'absolute', visibility: 'hidden', width: 'auto', minWidth: '0', maxWidth: 'none' });
    copy.append(new Option(text));
    document.body.append(copy);
    const w = copy.getBoundingClientRect().width;
    copy.remove();
    return w;
  };
  const typed = new Set(['text', 'search', 'email', 'url', 'password', 'number', 'tel']);
  for (const c of main.querySelectorAll('button, input:not([type=file]), select, textarea, a[href]')) {
    const r = c.getBoundingClientRect();
    if (!r.width || !r.height || c.closest(".visually-hidden, [aria-hidden='true']")) continue;
    for (let b = c.parentElement; b && b !== document.body; b = b.parentElement) {
      if (b !== main && getComputedStyle(b).overflowX === 'visible') continue;
      const q = b.getBoundingClientRect();
      if (r.left < q.left - 1 || r.right > q.right + 1) {
        out.push(name(c) + ' beyond ' + (b.className || b.tagName));
        break;
      }
      if (b === main) break;
    }
    if (c instanceof HTMLSelectElement) {
      const chosen = c.selectedOptions[0]?.text ?? '';
      if (wide(c, chosen) > room(c) + 1 || needs(c, chosen) > r.width + 1)
        out.push(`${name(c)}: its choice "${chosen}" is cut`);
    } else if (c instanceof HTMLButtonElement) {
      if (c.scrollWidth > c.clientWidth + 1) out.push(`${name(c)}: its words are cut`);
    } else if (c instanceof HTMLInputElement && typed.has(c.type) && c.value === '' && c.placeholder) {
      if (wide(c, c.placeholder) > room(c) + 1) out.push(`${name(c)}: its hint "${c.placeholder}" is cut`);
    }
  }
  return out;
})())js";
}

// Window "main" as it is on the screen, or null; on the main thread.
inline GdkPixbuf* window_pixels() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* main = nullptr;
  for (GList* l = all; l; l = l->next)
    if (std::string_view(gtk_widget_get_name(GTK_WIDGET(l->data))) == "main") main = GTK_WIDGET(l->data);
  g_list_free(all);
  if (main == nullptr) return nullptr;
  GdkWindow* window = gtk_widget_get_window(main);
  return gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
}

// The visible file chooser GTK shows for the page, or null.
inline GtkFileChooserDialog* shown_chooser() {
  return on_main_value([] {
    GtkFileChooserDialog* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        found = GTK_FILE_CHOOSER_DIALOG(l->data);
    g_list_free(all);
    return found;
  });
}

// The web view's snapshot of what it shows, written as a PNG; false when
// it could not be made.
inline bool save_snapshot(WebKitWebView* view, const std::filesystem::path& file) {
  struct Snap {
    std::filesystem::path file;
    std::atomic<bool> done{false};
    bool ok = false;
  } snap{file};
  on_main_value([&] {
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* from, GAsyncResult* result, gpointer data) {
          auto* s = static_cast<Snap*>(data);
          GError* error = nullptr;
          if (cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(from), result, &error)) {
            s->ok = cairo_surface_write_to_png(surface, s->file.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(surface);
          }
          if (error != nullptr) g_error_free(error);
          s->done = true;
        },
        &snap);
    return true;
  });
  return eventually([&] { return snap.done.load(); }) && snap.ok;
}

class ShellSession {
 public:
  ShellSession() : daemon_(std::make_unique<testkit::HttpServer>()) {
    std::filesystem::create_directories(home_ / ".corvanta");
    std::ofstream(home_ / ".corvanta" / "daemon.token") << "tok-session\n";
    daemon_->route("GET", "/health", testkit::HttpResponse::json(200, R"({"alive":true,"ready":true})"));
    daemon_->route("POST", "/shutdown", testkit::HttpResponse::text(200, "Shutting down"));
    daemon_port_ = static_cast<std::uint16_t>(daemon_->port() - 1);
    make_browser();
  }
  // Nothing stands in for the daemon: the launcher starts corvanta-daemon
  // (beside this program, else from PATH) on a free pair of ports, and the
  // shell's end stops it.
  struct RealDaemon {};
  explicit ShellSession(RealDaemon) : daemon_port_(testkit::free_port_pair()) { make_browser(); }

  // The Anthropic API as the active provider, with its key, in this HOME;
  // with a base address, the daemon the launcher starts (which inherits
  // this environment) sends its model calls there, for the session's life.
  void use_anthropic_api(const std::string& base_url = "") {
    testkit::write_file(home_ / ".corvanta" / "providers.json",
                        R"({"active_provider":"anthropic-api","providers":{"anthropic-api":{"type":"anthropic-api",)"
                        R"("name":"Anthropic API","api_key":"sk-ant-window","model":"claude-sonnet-4-5"}}})");
    if (base_url.empty()) return;
    env_.push_back(std::make_unique<testkit::ScopedEnv>("ANTHROPIC_BASE_URL", base_url));
    env_.push_back(std::make_unique<testkit::ScopedEnv>("ANTHROPIC_API_KEY", "sk-ant-window"));
  }

  // Whether the session can run here; the reason when not.
  std::optional<std::string> missing() const {
    for (const char* tool : {"Xvfb", "dbus-daemon"})
      if (!on_path(tool)) return std::string(tool) + " is not installed (scripts/setup installs it)";
    return std::nullopt;
  }

  // The daemon's WebSocket port (its health port is the next one).
  std::uint16_t daemon_port() const { return daemon_port_; }
  // The stand-in daemon's health server, to answer more of its routes; a
  // session with the real daemon has none.
  testkit::HttpServer& stand_in_daemon() { return *daemon_; }

  // Runs the shell on this thread until drive returns (on a thread of its
  // own), then quits the application; returns run's exit code.
  int run(const std::function<void()>& drive) {
    VirtualDisplay display;
    if (!display.x) {
      ADD_FAILURE() << display.server->output();
      return -1;
    }
    testkit::Program bus("dbus-daemon", {"--session", "--nofork", "--print-address"});
    auto address = bus.wait_for_line("unix:", std::chrono::seconds(10));
    if (!address) {
      ADD_FAILURE() << bus.output();
      return -1;
    }
    testkit::ScopedEnv env[] = {
        {"DISPLAY", display.name},
        {"DBUS_SESSION_BUS_ADDRESS", *address},
        {"HOME", home_.path().string()},
        {"XDG_CONFIG_HOME", (home_ / "config").string()},
        {"XDG_DATA_HOME", (home_ / "share").string()},
        {"CORVANTA_DAEMON_PORT", std::to_string(daemon_port_)},
        {"GTK_USE_PORTAL", "0"},
    };
    app::ManagedState state;
    const app::AppContext context = app::build_app_context();
    std::thread driver([&] {
      drive();
      on_main([] { g_application_quit(g_application_get_default()); });
    });
    char name[] = "corvanta-desktop";
    char* argv[] = {name, nullptr};
    const int code = shell::run(1, argv, context, state);
    driver.join();
    return code;
  }

  // Window "main"'s web view, once the window is open.
  static WebKitWebView* main_view() {
    WebKitWebView* view = nullptr;
    eventually([&] {
      view = on_main_value([] {
        WebKitWebView* found = nullptr;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next)
          if (std::string_view(gtk_widget_get_name(GTK_WIDGET(l->data))) == "main" &&
              WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(l->data))))
            found = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(l->data)));
        g_list_free(all);
        return found;
      });
      return view != nullptr;
    });
    return view;
  }

  // Shows html in window "main" as the application's page `path` and waits
  // until its scripts have run (they set window.ready).
  static void load_page(WebKitWebView* view, const std::string& html, const std::string& path) {
    on_main_value([&] {
      webkit_web_view_load_html(view, html.c_str(), ("corvanta://localhost/" + path).c_str());
      return true;
    });
    EXPECT_TRUE(eventually([&] { return js(view, "window.ready === true") == "true"; })) << "the page did not load";
  }

  // The JSON of the expression's value in the page (undefined as
  // "undefined"), or "error: " and the exception's text.
  static std::string js(WebKitWebView* view, const std::string& expression) {
    std::promise<std::string> done;
    auto value = done.get_future();
    const std::string code = "JSON.stringify(" + expression + ")";
    on_main([&] {
      webkit_web_view_evaluate_javascript(
          view, code.c_str(), -1, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<std::promise<std::string>*>(data);
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (v == nullptr) {
              out->set_value(std::string("error: ") + (error ? error->message : ""));
              if (error) g_error_free(error);
              return;
            }
            char* text = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_string(v);
            out->set_value(text ? text : "undefined");
            g_free(text);
            g_object_unref(v);
          },
          &done);
    });
    return value.get();
  }

  // Waits until the page from the asset table has started the daemon and
  // signed in, as the client's state says it (the status line's data-state,
  // not its words); the state and the status line when it did not.
  static std::optional<std::string> not_signed_in(WebKitWebView* view) {
    const std::string state = "document.querySelector('#connection-status')?.dataset.state ?? ''";
    if (eventually([&] { return js(view, state) == R"("signed-in")"; }, std::chrono::seconds(60))) return std::nullopt;
    return js(view, state) + ": " + js(view, "document.querySelector('footer[role=status]')?.textContent ?? ''");
  }

  // From now on, what the window's content policy refuses in the page is
  // kept; refused() tells it ("[]" when nothing was).
  static void watch_refusals(WebKitWebView* view) {
    js(view,
       "(() => { window.refusedByPolicy = []; document.addEventListener('securitypolicyviolation', (e) => "
       "window.refusedByPolicy.push(e.effectiveDirective + ': ' + e.blockedURI + ' ' + (e.sample || ''))); "
       "return true; })()");
  }
  static std::string refused(WebKitWebView* view) { return js(view, "window.refusedByPolicy"); }

  // The folder of the build tree where the window tests keep their
  // screenshots to look at (desktop/window-e2e), made when missing.
  static std::filesystem::path artefacts() {
    const auto dir = testkit::Program::desktop_path().parent_path() / "window-e2e";
    std::filesystem::create_directories(dir);
    return dir;
  }

  // Makes the view's window width x height; true once the page is that wide.
  static bool resize(WebKitWebView* view, int width, int height) {
    on_main_value([&] {
      gtk_window_resize(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))), width, height);
      return true;
    });
    return eventually([&] { return js(view, "innerWidth") == std::to_string(width); });
  }

  // Adds the project of this folder by its typed path (the daemon names it
  // after the folder) and selects it in the sidebar; false when a step
  // could not be done.
  static bool add_project(WebKitWebView* view, const std::filesystem::path& folder) {
    return js(view, click("aside button[aria-label='Add project']")) == "true" &&
           eventually([&] { return js(view, fill("input[aria-label='Folder path']", folder.string())) == "true"; }) &&
           eventually([&] { return js(view, click("main form button[type=submit]", "Add")) == "true"; }) &&
           eventually([&] {
             return js(view, click("aside ul[aria-label=Projects] button", folder.filename().string())) == "true";
           });
  }

  // Opens a new session of the selected project from the sidebar and sends
  // text from its composer, typed as the page's input events carry it and
  // sent with Enter; false when a step could not be done.
  static bool send_in_new_session(WebKitWebView* view, const std::string& text) {
    if (!eventually([&] { return js(view, click("aside button[aria-label='New session']")) == "true"; })) return false;
    const std::string composer = "document.querySelector('form[aria-label=Message] textarea')";
    if (!eventually([&] { return js(view, composer + " !== null") == "true"; })) return false;
    js(view, "(() => { const t = " + composer +
                 "; Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(t, " +
                 json_text(text) + "); t.dispatchEvent(new Event('input', { bubbles: true })); })()");
    if (!eventually([&] {
          return js(view, "document.querySelector('button[aria-label=\"Send the message\"]')?.disabled") == "false";
        }))
      return false;
    js(view, composer + ".dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))");
    return true;
  }

  // The addresses the stand-in browser was asked to open, one per line.
  std::string browser_opened() const {
    std::ifstream in(browser_record());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  const testkit::TempDir& home() const { return home_; }

 private:
  std::filesystem::path browser_record() const { return home_ / "browser-opened.txt"; }
  // the stand-in browser: the default handler of http and https addresses
  void make_browser() {
    const auto share = home_ / "share" / "applications";
    std::filesystem::create_directories(share);
    std::filesystem::create_directories(home_ / "config");
    const auto browser = home_ / "browser";
    std::ofstream(browser) << "#!/bin/sh\necho \"$1\" >> '" << browser_record().string() << "'\n";
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    std::ofstream(share / "corvanta-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" << browser.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(home_ / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=corvanta-test-browser.desktop\n"
           "x-scheme-handler/https=corvanta-test-browser.desktop\n";
  }

  testkit::TempDir home_;
  std::unique_ptr<testkit::HttpServer> daemon_;  // null with the real daemon
  std::vector<std::unique_ptr<testkit::ScopedEnv>> env_;
  std::uint16_t daemon_port_ = 0;
};

}  // namespace corvanta::desktop::shell::testing
