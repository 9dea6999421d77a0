#pragma once
// The daemon's entry and its start-up and serve routine.

namespace corvanta::runtime {
class Runtime;
}

namespace corvanta::daemon::main {

// The process entry: ignores SIGPIPE, runs run_daemon, prints "Error: ..."
// and returns 1 when it fails, 0 when it ends normally.
int main(int argc, char** argv);

// Start-up in its fixed order, then serving until a signal or a server
// failure, on the runtime `rt`, whose workers it starts once the databases
// are opening. Throws the error that ends start-up (or a listener's bind error).
void run_daemon(runtime::Runtime& rt, int argc, char** argv);

}  // namespace corvanta::daemon::main
