#pragma once
// The framework's window-system calls of the page: the `dialog` namespace
// (GTK's dialogs) and the `window`/`webview` queries, which read window
// "main". On the GTK main thread only.

#include <string>
#include <vector>

#include "app/dispatch.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace corvanta::desktop::shell {

struct MainWindow {
  GtkWidget* window = nullptr;  // null while it is not open
  WebKitWebView* view = nullptr;
  std::vector<std::string> popout_labels;  // the other windows, by label
};

// Answers through done exactly once, on the main thread: the call's JSON,
// or the error text ("Command plugin:{}|{} is not available on Linux",
// "window main is not open", "unknown dialog {}"). A query answers at once;
// a dialog is shown and answers once the user has (the main loop runs on
// meanwhile: no nested loop waits for it).
void window_system_call(const MainWindow& main, const std::string& ns, const std::string& command,
                        const std::string& args_json, app::Responder done);

}  // namespace corvanta::desktop::shell
