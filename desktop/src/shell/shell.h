#pragma once
// The desktop's window system side. run() owns the calling (main) thread
// until the application ends and returns the exit code.

namespace corvanta::desktop::shell {

int run(int argc, char** argv);

}  // namespace corvanta::desktop::shell
