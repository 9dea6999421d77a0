#pragma once
// A program under test (the daemon, a stand-in tool) started as a real
// child process, with waits on what it prints and on the ports it opens.
//
//   Program daemon(Program::daemon_path(), {"--port", std::to_string(port)});
//   ASSERT_TRUE(daemon.wait_for_port(port, 10s)) << daemon.output();
//   EXPECT_EQ(daemon.stop().code, 0);
//
// Output of both streams is collected as lines from the start. The
// destructor never leaves the program, nor anything it started, running.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/process/command.h"

namespace corvanta::testkit {

class Program {
 public:
  // Starts the executable with args, in cwd when given. The environment is
  // this test process's (secrets dropped, as for any child) with env set
  // on top. Throws process::Error when it cannot start.
  Program(std::filesystem::path executable, std::vector<std::string> args = {},
          std::map<std::string, std::string> env = {}, std::filesystem::path cwd = {});
  // Full control over the command (environment, input, time limit).
  explicit Program(process::Command command);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The build tree: $CORVANTA_BUILD_DIR when set (CTest sets it), else the
  // nearest folder above the running program that holds CMakeCache.txt, so
  // a test program run by hand finds its own tree. Throws when neither is.
  static std::filesystem::path build_dir();
  // build_dir()/daemon/corvanta-daemon; throws like build_dir().
  static std::filesystem::path daemon_path();
  // build_dir()/desktop/corvanta-desktop, with a copy of the daemon beside
  // it; throws like build_dir().
  static std::filesystem::path desktop_path();

  int pid() const;

  // Waits until a line of stdout or stderr (already printed or still to
  // come) contains text / satisfies pred; returns that line, or nullopt
  // when the time runs out or the program ends without one.
  std::optional<std::string> wait_for_line(std::string_view text, std::chrono::milliseconds timeout);
  std::optional<std::string> wait_for_line(std::function<bool(std::string_view)> pred,
                                           std::chrono::milliseconds timeout);
  // Waits until a TCP connection to 127.0.0.1:port succeeds; false when the
  // time runs out or the program ends first.
  bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout);

  // Waits for the program to end; nullopt when it is still running after timeout.
  std::optional<process::ExitStatus> wait_exit(std::chrono::milliseconds timeout);
  // SIGTERM to the program's process group, SIGKILL after grace; returns how it ended.
  process::ExitStatus stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  // SIGKILL to the process group; returns how it ended.
  process::ExitStatus kill();
  bool running() const;

  std::vector<std::string> stdout_lines() const;
  std::vector<std::string> stderr_lines() const;
  // Every line of both streams in the order read, one per line; for
  // failure messages.
  std::string output() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A file of /proc/<pid> (or of a thread's /proc/<pid>/task/<tid>); nothing
// once the process is gone, also when it goes while being read, where a
// stream's buffer throws.
std::optional<std::string> read_proc_file(const std::filesystem::path& file);
// Any process, as /proc/<pid>/stat tells it; nothing once it is gone.
struct ProcessStat {
  std::string name;
  char state = '?';
  int ppid = 0;
  int pgrp = 0;
};
std::optional<ProcessStat> process_stat(int pid);
// Neither gone nor a zombie.
bool process_runs(int pid);

}  // namespace corvanta::testkit
