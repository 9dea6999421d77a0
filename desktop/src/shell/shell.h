#pragma once
// The desktop's window system side. run() owns the calling (main) thread
// until the application ends and returns the exit code; a start that
// cannot open the display ends the process through app::fail_start.

namespace corvanta::desktop::app {
struct AppContext;
struct ManagedState;
}  // namespace corvanta::desktop::app

namespace corvanta::desktop::shell {

// context and state outlive the call: the window, the commands and the
// tray use them until the application ends.
int run(int argc, char** argv, const app::AppContext& context, app::ManagedState& state);

}  // namespace corvanta::desktop::shell
