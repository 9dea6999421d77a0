#pragma once
// The desktop's window system side. run() owns the calling (main) thread
// until the application ends and returns the exit code; a start that
// cannot open the display ends the process through app::fail_start.

namespace corvanta::desktop::app {
struct AppContext;
struct ManagedState;
}  // namespace corvanta::desktop::app

namespace corvanta::desktop::shell {

// WebKit's DMA-BUF renderer hands the web process's frames to the window in
// GPU buffers; on a machine without a GPU render node it falls back to a
// path that makes the first screen 0.3-0.5 s later (measured under Xvfb).
// There the renderer before it is asked for, unless the user chose one.
// It sets the environment: called first in main, before any thread starts
// (the crash reporter's sender among them); the web processes and the
// daemon inherit the choice.
void choose_renderer();

// context and state outlive the call: the window, the commands and the
// tray use them until the application ends.
int run(int argc, char** argv, const app::AppContext& context, app::ManagedState& state);

}  // namespace corvanta::desktop::shell
