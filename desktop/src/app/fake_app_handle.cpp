/*
 * Keeps a set of open window labels and two append-only logs, one of emitted events and one of
 * window and exit requests, all under one mutex. Show, focus, unminimize and close consult the set
 * first, so a request for a label that is not open leaves no trace in the log. Readers get copies,
 * and a test can block until another thread's emit completes the count it waits for.
 */
#include "app/fake_app_handle.h"

#include <fmt/format.h>

namespace corvanta::desktop::app {

FakeAppHandle::FakeAppHandle() { windows_.emplace(kMainWindow); }

bool FakeAppHandle::emit(std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(mu_);
  events_.push_back({std::string(event), std::string(payload_json)});
  emitted_.notify_all();
  return true;
}

bool FakeAppHandle::wait_for_event(std::string_view name, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The predicate recounts the whole log under the lock, so events emitted before the wait count
  // too and a spurious wake-up does no harm. With count 2 and one match stored, it sleeps until a
  // second arrives.
  return emitted_.wait_for(lock, limit, [&] {
    std::size_t seen = 0;
    for (const Event& e : events_) seen += e.name == name;
    return seen >= count;
  });
}

bool FakeAppHandle::has_window(std::string_view label) {
  std::lock_guard lock(mu_);
  return windows_.contains(label);
}

void FakeAppHandle::show_window(std::string_view label) {
  std::lock_guard lock(mu_);
  if (windows_.contains(label)) calls_.push_back(fmt::format("show {}", label));
}

void FakeAppHandle::focus_window(std::string_view label) {
  std::lock_guard lock(mu_);
  if (windows_.contains(label)) calls_.push_back(fmt::format("focus {}", label));
}

void FakeAppHandle::unminimize_window(std::string_view label) {
  std::lock_guard lock(mu_);
  if (windows_.contains(label)) calls_.push_back(fmt::format("unminimize {}", label));
}

bool FakeAppHandle::close_window(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  windows_.erase(it);
  calls_.push_back(fmt::format("close {}", label));
  return true;
}

std::string FakeAppHandle::build_window(const WindowSpec& spec) {
  std::lock_guard lock(mu_);
  windows_.insert(spec.label);
  calls_.push_back(fmt::format("build {}", spec.label));
  return {};
}

void FakeAppHandle::exit(int code) {
  std::lock_guard lock(mu_);
  calls_.push_back(fmt::format("exit {}", code));
}

// Unlike close_window, adds nothing to calls(), so a test can take a window away without it
// looking like a request.
void FakeAppHandle::remove_window(std::string_view label) {
  std::lock_guard lock(mu_);
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

std::vector<FakeAppHandle::Event> FakeAppHandle::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> FakeAppHandle::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace corvanta::desktop::app
