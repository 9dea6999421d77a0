#pragma once
// The start-up steps that need no window system: building the application
// context on a thread of its own, and the two ways a start can fail.

#include <functional>
#include <string_view>

namespace corvanta::desktop::app {

// The stack of the thread that builds the context.
inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Runs build on a new thread with a kContextStackBytes stack and waits for
// it. When the thread cannot be made, panics ("unable to create thread
// with 8MiB stack: <reason>"); when build throws, the failure is written
// to the crash log and printed on that thread, then this line follows on
// standard error and the process ends with status 101:
inline constexpr std::string_view kContextPanicLine = "Fatal: the application context panicked while it was being built";
void build_on_context_thread(const std::function<void()>& build);

// The git runner asks the project registry (~/.corvanta, kept by the
// daemon) whether a folder's project is trusted: the desktop's own gits
// (the reviewer's fixes) run as the daemon's do in the same project.
void trust_registered_projects();

// A start that cannot go on: "Fatal: Failed to start Corvanta: <error>" on
// standard error and exit status 1 at once, nothing flushed or released.
[[noreturn]] void fail_start(std::string_view error);

}  // namespace corvanta::desktop::app
