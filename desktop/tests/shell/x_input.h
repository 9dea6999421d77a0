#pragma once
// The X server's keyboard and pointer as a person's, for the window tests
// (keys and clicks reach window "main" as typed, not as a script's events),
// and what the display shows, pop-ups and tooltips included (windows of
// their own that the main window's pixels leave out).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "shell_session.h"

namespace corvanta::desktop::shell::testing {

inline GtkWidget* main_window() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l; l = l->next)
    if (std::string_view(gtk_widget_get_name(GTK_WIDGET(l->data))) == "main") found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

// The keyboard and pointer of the X server, as a person's.
class XInput {
 public:
  XInput() : x_(XOpenDisplay(nullptr)) {}
  ~XInput() {
    if (x_) XCloseDisplay(x_);
  }
  bool ok() const { return x_ != nullptr; }
  void focus_main() {
    const Window w = on_main_value([] { return GDK_WINDOW_XID(gtk_widget_get_window(main_window())); });
    XSetInputFocus(x_, w, RevertToParent, CurrentTime);
    XFlush(x_);
  }
  // key pressed while modifier (a keysym's name, "Control_L") is held
  void chord(const char* modifier, const char* key) {
    const KeyCode held = XKeysymToKeycode(x_, XStringToKeysym(modifier));
    const KeyCode code = XKeysymToKeycode(x_, XStringToKeysym(key));
    XTestFakeKeyEvent(x_, held, True, CurrentTime);
    XTestFakeKeyEvent(x_, code, True, CurrentTime);
    XTestFakeKeyEvent(x_, code, False, CurrentTime);
    XTestFakeKeyEvent(x_, held, False, CurrentTime);
    XFlush(x_);
  }
  // each key by its keysym's name ("x", "Escape"), pressed and let go
  void type(const std::vector<const char*>& keys) {
    for (const char* key : keys) {
      const KeyCode code = XKeysymToKeycode(x_, XStringToKeysym(key));
      XTestFakeKeyEvent(x_, code, True, CurrentTime);
      XTestFakeKeyEvent(x_, code, False, CurrentTime);
    }
    XFlush(x_);
  }
  // The pointer to a point of the page (CSS pixels of window "main"'s view).
  void move_to_page(int x, int y) {
    const auto [ox, oy] = on_main_value([] {
      int wx = 0, wy = 0;
      gdk_window_get_origin(gtk_widget_get_window(main_window()), &wx, &wy);
      return std::pair{wx, wy};
    });
    XTestFakeMotionEvent(x_, -1, ox + x, oy + y, CurrentTime);
    XFlush(x_);
  }
  // button 1 is the left one, 3 the right
  void click_here(unsigned button = 1) {
    XTestFakeButtonEvent(x_, button, True, CurrentTime);
    XTestFakeButtonEvent(x_, button, False, CurrentTime);
    XFlush(x_);
  }

 private:
  Display* x_;
};

// Clicks with the X pointer at the middle of the page's first element
// matching `selector` whose text is `text` ("" for any); false when none is
// drawn.
inline bool click_in_page(XInput& input, WebKitWebView* view, const std::string& selector, const std::string& text = "") {
  const std::string box = ShellSession::js(
      view, "(() => { const e = [...document.querySelectorAll(" + json_text(selector) + ")].find((e) => " +
                json_text(text) + " === '' || e.textContent.trim() === " + json_text(text) +
                "); const r = e?.getBoundingClientRect(); return r && r.width > 0 ? [Math.round(r.x + r.width / 2), "
                "Math.round(r.y + r.height / 2)].join(' ') : null; })()");
  int x = 0, y = 0;
  if (std::sscanf(box.c_str(), "\"%d %d\"", &x, &y) != 2) return false;
  input.move_to_page(x, y);
  input.click_here();
  return true;
}

// The whole screen of the display as it is drawn (pop-ups and tooltips are
// windows of their own), cut to the main window's box, written as a PNG.
inline bool save_screen(const std::filesystem::path& file) {
  return on_main_value([&] {
    GdkWindow* main = gtk_widget_get_window(main_window());
    int x = 0, y = 0;
    gdk_window_get_origin(main, &x, &y);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, gdk_window_get_width(main),
                                                 gdk_window_get_height(main));
    if (shot == nullptr) return false;
    const bool saved = gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr) != FALSE;
    g_object_unref(shot);
    return saved;
  });
}

// The mean brightness (0-255) of a box of the display, in screen pixels.
inline double screen_brightness(int x0, int y0, int w, int h) {
  return on_main_value([&] {
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x0, y0, w, h);
    if (shot == nullptr) return -1.0;
    const int channels = gdk_pixbuf_get_n_channels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* p = gdk_pixbuf_read_pixels(shot);
    double sum = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const guchar* px = p + y * stride + x * channels;
        sum += (px[0] + px[1] + px[2]) / 3.0;
      }
    g_object_unref(shot);
    return sum / (w * h);
  });
}

}  // namespace corvanta::desktop::shell::testing
