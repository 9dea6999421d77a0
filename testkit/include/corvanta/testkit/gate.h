#pragma once
// A gate for stand-ins that must hold an answer until the test lets it go:
// a stand-in's handler calls pass(), which waits while the gate is closed.
// A test that closes it opens it again before the stand-in goes, also when
// an assertion ends the test early (a guard that calls open()), so that no
// stand-in thread is left waiting.
//
//   testkit::Gate gate(false);
//   server.route("GET", "/x", [&](const HttpRequest&) { gate.pass(); return answer; });
//   ...
//   gate.open();

#include <condition_variable>
#include <mutex>

namespace corvanta::testkit {

class Gate {
 public:
  explicit Gate(bool open = true) : open_(open) {}
  ~Gate() { open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void open() { set(true); }
  void close() { set(false); }
  // Returns at once while open, else when it opens.
  void pass() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }

 private:
  void set(bool open) {
    {
      std::lock_guard lock(mutex_);
      open_ = open;
    }
    opened_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_;
};

}  // namespace corvanta::testkit
