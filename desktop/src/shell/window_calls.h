#pragma once
// The framework's window-system calls of the page: the `dialog` namespace
// (GTK's dialogs) and the `window`/`webview` queries, which read window
// "main". On the GTK main thread only.

#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace corvanta::desktop::shell {

struct MainWindow {
  GtkWidget* window = nullptr;  // null while it is not open
  WebKitWebView* view = nullptr;
  std::vector<std::string> popout_labels;  // the other windows, by label
};

// The call's JSON answer; throws std::runtime_error with the error text
// ("Command plugin:{}|{} is not available on Linux", "window main is not
// open", "unknown dialog {}"). A dialog waits for the user's answer.
std::string window_system_call(const MainWindow& main, const std::string& ns, const std::string& command,
                               const std::string& args_json);

}  // namespace corvanta::desktop::shell
