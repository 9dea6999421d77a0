#pragma once
// Temporary folders, environment overrides and loopback ports for tests.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace corvanta::testkit {

// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "corvanta-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, removes) one environment variable of this process
// and puts the old value back when it goes away.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets this process's file creation mask (which the daemon and every child
// inherit) and puts the old one back when it goes away.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  unsigned old_;
};

// A temporary HOME and working folder for one test: HOME points at the home
// folder for as long as the object lives.
class TestHome {
 public:
  TestHome();
  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& work() const { return work_.path(); }

 private:
  TempDir home_{"corvanta-home"};
  TempDir work_{"corvanta-work"};
  ScopedEnv env_;
};

// A free TCP port on 127.0.0.1 for a listener that the test starts later.
// It stays bound (not listening) by this process until it ends, with
// SO_REUSEADDR: a listener that sets SO_REUSEADDR too binds it (the daemon,
// Asio's acceptors, Python's HTTPServer, Node.js, sshd and Perl's ReuseAddr
// all do), while no other program can take it before the listener does.
std::uint16_t free_port();
// A port p on 127.0.0.1 such that p and p + 1 are both held as free_port()
// holds its port (the daemon's WebSocket port and its default health port).
// p + 11 and p + 21, where the desktop looks for a daemon to reuse, stay
// bound too, without SO_REUSEADDR, so no test's daemon can be found there.
std::uint16_t free_port_pair();

// Reads a whole file; throws std::runtime_error when it cannot.
std::string read_file(const std::filesystem::path& path);
// Writes a whole file, creating parent folders; throws on failure.
void write_file(const std::filesystem::path& path, const std::string& content);
// A symbolic link at `at` to `target`, its parent folders made first (a
// folder a repository ships as a link to a place elsewhere).
void plant_link(const std::filesystem::path& at, const std::filesystem::path& target);
// Every entry below `folder` (links not followed), by relative path: a
// file's mode and bytes, a folder's mode, a link's target. Equal snapshots:
// nothing below was written, made, removed or renamed.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& folder);

}  // namespace corvanta::testkit
