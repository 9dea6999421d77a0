#pragma once
// An AppHandle that records what was asked of it, for tests of commands and
// handlers without a display. Thread-safe: commands run on pool threads.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/app_handle.h"

namespace corvanta::desktop::app {

class FakeAppHandle : public AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
    friend bool operator==(const Event&, const Event&) = default;
  };

  // Starts with window "main" open.
  FakeAppHandle();

  bool emit(std::string_view event, std::string_view payload_json) override;
  bool has_window(std::string_view label) override;
  void show_window(std::string_view label) override;
  void focus_window(std::string_view label) override;
  void unminimize_window(std::string_view label) override;
  bool close_window(std::string_view label) override;
  std::string build_window(const WindowSpec& spec) override;
  void exit(int code) override;

  void remove_window(std::string_view label);
  std::vector<Event> events() const;
  // Waits until `count` events of that name were emitted; false when the limit passed first.
  bool wait_for_event(std::string_view name, std::size_t count = 1,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // "show main", "focus main", "unminimize main", "close x", "build x", "exit 0", in order.
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable emitted_;
  std::set<std::string, std::less<>> windows_;
  std::vector<Event> events_;
  std::vector<std::string> calls_;
};

}  // namespace corvanta::desktop::app
