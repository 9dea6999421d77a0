#pragma once
// The GTK main thread, reached from any thread.

#include <functional>

namespace corvanta::desktop::shell {

// Runs fn on the GTK main thread (at once when called there): calls made
// from one thread run in the order they were made.
void on_main(std::function<void()> fn);

}  // namespace corvanta::desktop::shell
