#pragma once
// What the desktop's commands and handlers need of the running application:
// events to the front end, the windows by label, and the exit. The shell
// implements it over GTK; tests use FakeAppHandle.

#include <string>
#include <string_view>

namespace corvanta::desktop::app {

// The label of the one window the program opens at start-up.
inline constexpr std::string_view kMainWindow = "main";

struct WindowSpec {
  std::string label;
  std::string title;
  std::string url;
  double width = 0;
  double height = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends the event with its JSON payload to every web view and in-process
  // listener; false when the name is not a valid event name.
  virtual bool emit(std::string_view event, std::string_view payload_json) = 0;
  // Whether a window of this label is open.
  virtual bool has_window(std::string_view label) = 0;
  // Each does nothing when no window has the label.
  virtual void show_window(std::string_view label) = 0;
  virtual void focus_window(std::string_view label) = 0;
  virtual void unminimize_window(std::string_view label) = 0;
  // Asks the window to close; false when none has the label.
  virtual bool close_window(std::string_view label) = 0;
  // Opens a top-level window with one web view; the error text, empty on success.
  virtual std::string build_window(const WindowSpec& spec) = 0;
  // Ends the application with this exit code.
  virtual void exit(int code) = 0;
};

}  // namespace corvanta::desktop::app
