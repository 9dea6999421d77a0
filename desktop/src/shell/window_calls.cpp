/*
 * Answers the window-system calls a web page makes by namespace and command name, with JSON text
 * as the reply. The entry point parses the arguments, then sends dialog commands to a modal GTK
 * dialog, whose response handler replies later, and everything else to a synchronous query that
 * reads the main window, its web view and the display. Errors on the way are thrown as exceptions
 * and turned into a failed reply in one place. Geometry comes from GTK in logical pixels and is
 * multiplied by a scale factor before it is sent.
 */
#include "shell/window_calls.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <functional>
#include <stdexcept>

#include "app/version.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"

namespace corvanta::desktop::shell {
namespace {

// Describes a monitor in device pixels, using that monitor's own scale factor: a logical 1920x1080
// at x 1920 with scale 2 gives a size of 3840x2160 and x 3840. A null monitor becomes JSON null,
// so callers can pass on what GDK returns without a check.
std::string monitor_json(GdkMonitor* m) {
  if (m == nullptr) return "null";
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  const int scale = gdk_monitor_get_scale_factor(m);
  std::string name;
  // The model can be null, so an empty string stands in. write_string adds the quotes, which is
  // why the format below has none around the name.
  json::write_string(name, gdk_monitor_get_model(m) ? gdk_monitor_get_model(m) : "");
  return fmt::format(R"({{"name":{},"size":{{"width":{},"height":{}}},"position":{{"x":{},"y":{}}},"scaleFactor":{}}})",
                     name, r.width * scale, r.height * scale, r.x * scale, r.y * scale, scale);
}

// What a dialog answers once the user has, taken from the dialog when it
// closes.
using DialogDone = std::function<void(GtkWidget*, gint response)>;
// Connects a C++ callable to the response signal. It moves to the heap because the handler runs
// after this function has returned; the connection owns it from then on, and the destroy notify
// deletes it when the handler is disconnected or the object goes away.
void on_response(GObject* dialog, DialogDone done) {
  auto* held = new DialogDone(std::move(done));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GObject* d, gint response, gpointer data) {
        // a copy: destroying the dialog frees the handler's own
        DialogDone answer = *static_cast<DialogDone*>(data);
        // A native file chooser is a GObject but not a widget, so its handler gets null here and
        // has to reach the chooser through its own capture. A message dialog arrives as itself.
        answer(GTK_IS_WIDGET(d) ? GTK_WIDGET(d) : nullptr, response);
      }),
      held, [](gpointer data, GClosure*) { delete static_cast<DialogDone*>(data); }, GConnectFlags{});
}

// The dialogs of the page, shown without waiting for them: message, ask
// and confirm answer with the user's choice, open and save with the chosen
// path (a list of paths for "multiple"), null when cancelled.
void run_dialog(GtkWindow* parent, const std::string& command, const json::Value& args, const app::Responder& done) {
  // Optional string argument: a missing key or a value of another type gives the fallback, not an
  // error.
  auto text_of = [&](std::string_view key, std::string_view fallback) {
    const json::Value* v = args.find(key);
    return std::string(v && v->is_string() ? v->as_string() : fallback);
  };
  // Just a JSON true switches a flag on; a missing key, the string "true" or the number 1 count as
  // off.
  auto flag = [&](std::string_view key) {
    const json::Value* v = args.find(key);
    return v && v->is_bool() && v->as_bool();
  };
  if (command == "message" || command == "ask" || command == "confirm") {
    const bool question = command != "message";
    // The text goes through "%s" because GTK takes a printf format at this place: a message such
    // as "100% done" would otherwise be read as a conversion.
    GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          command == "ask" ? GTK_BUTTONS_YES_NO
                                          : question       ? GTK_BUTTONS_OK_CANCEL
                                                           : GTK_BUTTONS_OK,
                                          "%s", text_of("message", "").c_str());
    gtk_window_set_title(GTK_WINDOW(d), text_of("title", std::string(app::kProductName)).c_str());
    // A response does not close a GTK message dialog by itself, so the handler destroys it before
    // it answers.
    on_response(G_OBJECT(d), [question, done](GtkWidget* dialog, gint response) {
      gtk_widget_destroy(dialog);
      if (!question) return done({true, "null"});
      // ask has Yes and No, confirm has OK and Cancel, so either positive code means true. Closing
      // the dialog with Escape or from its title bar gives another code and so answers false.
      done({true, response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK ? "true" : "false"});
    });
    gtk_widget_show_all(d);
    return;
  }
  // Thrown before a chooser exists or a handler holds done, so the caller's catch gives the one
  // reply.
  if (command != "open" && command != "save") throw std::runtime_error(fmt::format("unknown dialog {}", command));
  const bool save = command == "save";
  // Both flags are ignored for save, which yields one path. For open they combine: with both set
  // the user can pick several folders.
  const bool multiple = !save && flag("multiple");
  const bool directory = !save && flag("directory");
  // The caller owns the reference returned here. It has to last until the user has answered, so it
  // is dropped in the response handler's idle callback and not at the end of this function.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(text_of("title", save        ? "Save"
                                                                               : directory ? "Open Folder"
                                                                                           : "Open")
                                                                  .c_str(),
                                                              parent,
                                                              save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                              : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                          : GTK_FILE_CHOOSER_ACTION_OPEN,
                                                              nullptr, nullptr);
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(files, multiple);
  gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  // where the dialog starts: a folder is opened, a file's folder opened and
  // the file chosen (for save, its name proposed)
  if (const std::string start = text_of("defaultPath", ""); !start.empty()) {
    // Saving with "/tmp/out.txt" starts in /tmp with the name out.txt proposed. If the folder does
    // not exist, the name is still proposed and the chooser picks its own folder.
    if (g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(files, start.c_str());
    } else if (save) {
      gchar* folder = g_path_get_dirname(start.c_str());
      gchar* name = g_path_get_basename(start.c_str());
      if (g_file_test(folder, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(files, folder);
      gtk_file_chooser_set_current_name(files, name);
      g_free(folder);
      g_free(name);
    } else {
      gtk_file_chooser_set_filename(files, start.c_str());
    }
  }
  // filters: [{"name": "Images", "extensions": ["png", "jpg"]}]
  if (const json::Value* filters = args.find("filters"); filters && filters->is_array() && !directory) {
    // Entries without an extensions array are skipped, as are extensions that are not strings. A
    // missing name becomes an empty one, and "png" turns into the pattern "*.png".
    for (const auto& f : filters->as_array()) {
      const json::Value* name = f.is_object() ? f.find("name") : nullptr;
      const json::Value* extensions = f.is_object() ? f.find("extensions") : nullptr;
      if (!extensions || !extensions->is_array()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, name && name->is_string() ? std::string(name->as_string()).c_str() : "");
      for (const auto& e : extensions->as_array())
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + std::string(e.as_string())).c_str());
      gtk_file_chooser_add_filter(files, filter);  // takes the floating reference
    }
  }
  // chooser is captured as a plain pointer, which stays valid because its reference is released
  // after this handler. Accepting /a and /b with multiple gives ["/a","/b"], accepting /a without
  // it gives "/a", and any response but accept leaves null.
  on_response(G_OBJECT(chooser), [chooser, multiple, done](GtkWidget*, gint response) {
    std::string out = "null";
    if (response == GTK_RESPONSE_ACCEPT) {
      // The list and the strings in it belong to the caller, hence g_slist_free_full; g_slist_free
      // would leak the names.
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
      json::Array list;
      for (GSList* n = names; n != nullptr; n = n->next) list.emplace_back(static_cast<const char*>(n->data));
      g_slist_free_full(names, g_free);
      if (multiple)
        out = json::to_string(json::Value(std::move(list)));
      else if (!list.empty())
        out = json::to_string(list.front());
    }
    // released once the dialog is done with its own signal
    g_idle_add(
        +[](gpointer c) -> gboolean {
          g_object_unref(c);
          // Ends the idle source after one run; a second run would release a reference no longer
          // held.
          return G_SOURCE_REMOVE;
        },
        chooser);
    done({true, std::move(out)});
  });
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Declared ahead because the entry point calls it and its definition follows in the reopened
// unnamed namespace.
std::string window_query(const MainWindow& main, const std::string& ns, const std::string& command,
                         const json::Value& args);

}  // namespace

void window_system_call(const MainWindow& main, const std::string& ns, const std::string& command,
                        const std::string& args_json, app::Responder done) {
  // The parse error is held as a value and thrown inside the try, so malformed arguments end in
  // the same failed reply as other errors.
  auto args = json::parse(args_json);
  try {
    if (!args) throw std::runtime_error(args.error().to_string());
    // Returns without an answer: the dialog's handler has its own copy of done and calls it later.
    // A closed main window just leaves the dialog without a parent, whereas the queries refuse to
    // run.
    if (ns == "dialog") return run_dialog(main.window ? GTK_WINDOW(main.window) : nullptr, command, *args, done);
    std::string answer = window_query(main, ns, command, *args);
    done({true, std::move(answer)});
  } catch (const std::exception& e) {
    done({false, e.what()});
  }
}

namespace {

// Works down a chain of command names and returns at the first match. Values shared by several
// commands are fetched just before the first one that needs them, so a new command has to go below
// what it reads. A name that matches nothing reaches a throw, which the entry point turns into the
// error reply.
std::string window_query(const MainWindow& main, const std::string& ns, const std::string& command,
                         const json::Value& args) {
  GtkWidget* window = main.window;
  WebKitWebView* view = main.view;
  if (window == nullptr || view == nullptr) throw std::runtime_error("window main is not open");
  GtkWindow* w = GTK_WINDOW(window);
  // Null until the window is realized. The state flags then read as unset, and the frame and
  // origin below stay at zero.
  GdkWindow* gdk = gtk_widget_get_window(window);
  const int scale = gtk_widget_get_scale_factor(window);
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
  auto boolean = [](bool b) { return std::string(b ? "true" : "false"); };
  // Converts logical to device pixels with the window's scale factor: 1200x800 at scale 2 is
  // reported as 2400x1600.
  auto size = [&](int width, int height) {
    return fmt::format(R"({{"width":{},"height":{}}})", width * scale, height * scale);
  };
  auto position = [&](int x, int y) { return fmt::format(R"({{"x":{},"y":{}}})", x * scale, y * scale); };
  GdkDisplay* display = gtk_widget_get_display(window);
  if (ns == "webview") {
    if (command == "get_all_webviews") return R"([{"label":"main","windowLabel":"main"}])";
    if (command == "webview_position") return position(0, 0);
    if (command == "webview_size")
      return size(gtk_widget_get_allocated_width(GTK_WIDGET(view)), gtk_widget_get_allocated_height(GTK_WIDGET(view)));
    if (command == "internal_toggle_devtools") {
      // The inspector opens just where the view's settings enable developer extras; the reply is
      // null either way.
      if (webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view)))
        webkit_web_inspector_show(webkit_web_view_get_inspector(view));
      return "null";
    }
  }
  // Also catches webview commands that matched nothing above, so the message names the namespace
  // that was asked for.
  if (ns != "window")
    throw std::runtime_error(fmt::format("Command plugin:{}|{} is not available on Linux", ns, command));
  if (command == "title") {
    std::string out;
    json::write_string(out, gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
    return out;
  }
  // Measures the web view and not the window, so anything else laid out inside the window is left
  // out of the inner size.
  if (command == "inner_size")
    return size(gtk_widget_get_allocated_width(GTK_WIDGET(view)), gtk_widget_get_allocated_height(GTK_WIDGET(view)));
  GdkRectangle frame{};
  // The frame extents include the window manager's decorations, which is what sets the outer
  // values apart from the inner ones.
  if (gdk) gdk_window_get_frame_extents(gdk, &frame);
  if (command == "outer_size") return size(frame.width, frame.height);
  if (command == "outer_position") return position(frame.x, frame.y);
  if (command == "inner_position") {
    int x = 0, y = 0;
    if (gdk) gdk_window_get_origin(gdk, &x, &y);
    return position(x, y);
  }
  if (command == "is_maximized") return boolean(gtk_window_is_maximized(w));
  if (command == "is_minimized") return boolean(state & GDK_WINDOW_STATE_ICONIFIED);
  if (command == "is_fullscreen") return boolean(state & GDK_WINDOW_STATE_FULLSCREEN);
  if (command == "is_always_on_top") return boolean(state & GDK_WINDOW_STATE_ABOVE);
  if (command == "is_focused") return boolean(gtk_window_is_active(w));
  if (command == "is_visible") return boolean(gtk_widget_is_visible(window));
  if (command == "is_resizable" || command == "is_maximizable") return boolean(gtk_window_get_resizable(w));
  if (command == "is_decorated") return boolean(gtk_window_get_decorated(w));
  if (command == "is_closable") return boolean(gtk_window_get_deletable(w));
  if (command == "is_enabled") return boolean(gtk_widget_is_sensitive(window));
  if (command == "is_minimizable") return "true";
  if (command == "scale_factor") return std::to_string(scale);
  if (command == "theme") {
    // Has to be a gboolean, which is an int: g_object_get writes through the pointer without
    // knowing its type, and a C++ bool would be too small.
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark ? "\"dark\"" : "\"light\"";
  }
  if (command == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(w))
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
    return "null";
  }
  // The pointer position is in logical root coordinates. cursor_position scales it for the page,
  // while the drag hands it back to GTK unscaled.
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int px = 0, py = 0;
  gdk_device_get_position(pointer, nullptr, &px, &py);
  if (command == "cursor_position") return position(px, py);
  if (command == "start_dragging") {
    // Moves the window as if button 1 had been pressed at the pointer. No input event is at hand,
    // hence GDK_CURRENT_TIME.
    gtk_window_begin_move_drag(w, 1, px, py, GDK_CURRENT_TIME);
    return "null";
  }
  if (command == "current_monitor") return gdk ? monitor_json(gdk_display_get_monitor_at_window(display, gdk)) : "null";
  if (command == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
  if (command == "monitor_from_point") {
    const json::Value* x = args.find("x");
    const json::Value* y = args.find("y");
    if (!x || !y || !x->is_number() || !y->is_number()) throw std::runtime_error("invalid args: expected x and y");
    // A JSON number may be held as a double, a signed or an unsigned integer, and each has its own
    // accessor.
    auto number = [](const json::Value& v) {
      return v.is_f64() ? v.as_f64() : v.is_i64() ? static_cast<double>(v.as_i64()) : static_cast<double>(v.as_u64());
    };
    // The page sends device pixels and GDK expects logical ones, so the factor is divided out: x
    // 3001 at scale 2 gives 1500.5, cut to 1500.
    return monitor_json(gdk_display_get_monitor_at_point(display, static_cast<int>(number(*x) / scale),
                                                         static_cast<int>(number(*y) / scale)));
  }
  if (command == "available_monitors") {
    std::string out = "[";
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      if (i) out += ',';
      out += monitor_json(gdk_display_get_monitor(display, i));
    }
    return out + "]";
  }
  // main can be listed unconditionally because a closed main window has already thrown above. The
  // popout labels are escaped as JSON strings.
  if (command == "get_all_windows") {
    std::string out = R"(["main")";
    for (const auto& label : main.popout_labels) {
      out += ',';
      json::write_string(out, label);
    }
    return out + "]";
  }
  throw std::runtime_error(fmt::format("Command plugin:window|{} is not available on Linux", command));
}

}  // namespace

}  // namespace corvanta::desktop::shell
