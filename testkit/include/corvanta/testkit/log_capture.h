#pragma once
// The log lines this process writes while a LogCapture lives, instead of
// standard output: for tests that check what was logged.
//
//   LogCapture logs;
//   run_something();
//   EXPECT_TRUE(logs.contains("Client 127.0.0.1:"));
//
// One capture at a time: it takes the process's log output and gives it
// back to standard output when it goes away.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::testkit {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, newline included, in the order written.
  std::vector<std::string> lines() const;
  // The lines so far, leaving none behind.
  std::vector<std::string> take();
  // Every line so far as one text.
  std::string text() const;
  bool contains(std::string_view text) const;
  // Lines holding both `target` and `text`.
  std::size_t count(std::string_view target, std::string_view text) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace corvanta::testkit
