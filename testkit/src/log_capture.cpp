/*
 * Collects log lines in a mutex-guarded list while the object lives, through a callback that holds
 * its address, which the destructor replaces with an empty one.
 */
#include "corvanta/testkit/log_capture.h"

#include <utility>

#include "corvanta/log/log.h"

namespace corvanta::testkit {

LogCapture::LogCapture() {
  log::set_output([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { log::set_output({}); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(lines_, {});
}

std::string LogCapture::text() const {
  std::string out;
  // lines() takes the lock itself and returns a copy; holding mutex_ here as well would deadlock.
  for (const auto& l : lines()) out += l;
  return out;
}

bool LogCapture::contains(std::string_view text) const {
  std::lock_guard lock(mutex_);
  for (const auto& l : lines_) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

std::size_t LogCapture::count(std::string_view target, std::string_view text) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // Both strings must be in the same line, and a line adds 1 however often they occur in it.
  for (const auto& l : lines_) n += l.find(target) != std::string::npos && l.find(text) != std::string::npos;
  return n;
}

}  // namespace corvanta::testkit
