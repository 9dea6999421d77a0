#pragma once
// An X server of the test's own (Xvfb) on a free display number it picks,
// and the polling wait the window tests share.

#include <X11/Xlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "corvanta/testkit/program.h"

namespace corvanta::desktop::shell::testing {

// Polls a condition that has no event to wait on (an X server coming up,
// a page painting); true once it holds.
template <class F>
bool eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

struct VirtualDisplay {
  std::string name;  // ":99"
  std::unique_ptr<testkit::Program> server;
  Display* x = nullptr;  // the test's own connection; null when the server did not come up

  VirtualDisplay() {
    // Xvfb picks a free display number itself (the first whose sockets it
    // can bind) and prints it once it accepts clients. A number chosen here
    // from the lock files could be chosen by a test starting at the same
    // moment too: the second server then failed to start, and its test drew
    // on the first one's display until that test ended and took it away.
    // Servers starting at the same moment can still trip over each other's
    // sockets ("server already running") and leave a number no client
    // reaches: such a start is tried again with a new server.
    for (int attempt = 0; attempt < 5 && !x; ++attempt) {
      if (server) server->kill();
      server = std::make_unique<testkit::Program>(
          "Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
      const auto number = server->wait_for_line(
          [](std::string_view line) {
            return !line.empty() && line.find_first_not_of("0123456789") == std::string_view::npos;
          },
          std::chrono::seconds(20));
      if (!number) continue;
      name = ":" + *number;
      x = XOpenDisplay(name.c_str());
      if (x && !server->running()) {
        XCloseDisplay(x);
        x = nullptr;
      }
    }
  }
  ~VirtualDisplay() {
    if (x) XCloseDisplay(x);
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
};

}  // namespace corvanta::desktop::shell::testing
