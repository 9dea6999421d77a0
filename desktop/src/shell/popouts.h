#pragma once
// Pop-out windows by label: top-level GTK windows, each with a web view of
// its own that shows an outside page and has no bridge to the commands.
// Every member may be called from any thread but the GTK main thread; the
// GTK work itself runs on the main thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"

namespace corvanta::desktop::shell {

class PopoutWindows {
 public:
  PopoutWindows();
  ~PopoutWindows();
  PopoutWindows(const PopoutWindows&) = delete;
  PopoutWindows& operator=(const PopoutWindows&) = delete;

  // Whether a pop-out holds the label.
  bool has(std::string_view label) const;
  // The labels held, in ascending order.
  std::vector<std::string> labels() const;
  // Ends the pop-out of the label; false when none holds it. The label is
  // free again at once: a build() that follows may take it.
  bool close(std::string_view label);
  // Opens the window, shown, and waits for the main thread to have built
  // it; the error text ("a window with label `{}` already exists"), empty
  // on success.
  std::string build(const app::WindowSpec& spec);

 private:
  struct Windows;
  std::shared_ptr<Windows> windows_;
};

}  // namespace corvanta::desktop::shell
