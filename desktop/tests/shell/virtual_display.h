#pragma once
// An X server of the test's own (Xvfb) on the first free display number,
// and the polling wait the window tests share.

#include <X11/Xlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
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
    int n = 99;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
           std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
      ++n;
    name = ":" + std::to_string(n);
    server = std::make_unique<testkit::Program>(
        "Xvfb", std::vector<std::string>{name, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
    eventually([&] { return (x = XOpenDisplay(name.c_str())) != nullptr; });
  }
  ~VirtualDisplay() {
    if (x) XCloseDisplay(x);
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
};

}  // namespace corvanta::desktop::shell::testing
