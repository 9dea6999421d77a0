#pragma once
// Stand-ins for the model command-line tools: small bash scripts in a
// temporary bin folder put first on PATH, which record what they were
// given (arguments, their own /proc cmdline, standard input, folder,
// environment, the modes and contents of the files named after
// --system-prompt-file and --mcp-config) and then do what the test scripted.

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "corvanta/testkit/temp.h"

namespace corvanta::agent::executors::testing {

namespace fs = std::filesystem;

// Runs one coroutine on a pool of two threads (as the daemon's runtime does)
// and returns its result; its exception is rethrown here.
template <class T>
T on_runtime(boost::asio::awaitable<T> task) {
  boost::asio::thread_pool pool(2);
  auto fut = boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future);
  T value = fut.get();
  pool.join();
  return value;
}

// What the stand-in writes on every start, before its scripted part.
inline const char* kRecorder = R"(#!/bin/bash
d="$FAKE_DIR"
n=$(ls "$d" | grep -c '^run-')
r="$d/run-$n"
mkdir -p "$r"
echo $$ > "$r/pid"
printf '%s\0' "$@" > "$r/argv"
cat /proc/$$/cmdline > "$r/cmdline"
pwd > "$r/cwd"
env > "$r/env"
prev=""
for a in "$@"; do
  case "$prev" in
    --system-prompt-file|--mcp-config)
      stat -c '%a' "$a" > "$r/${prev#--}.mode"
      cat "$a" > "$r/${prev#--}.content"
      echo "$a" > "$r/${prev#--}.path" ;;
  esac
  prev="$a"
done
)";

class FakeTools {
 public:
  FakeTools() : path_("PATH", (bin_.path().string() + ":/usr/bin:/bin")), dir_("FAKE_DIR", records_.path().string()) {}

  const fs::path& bin() const { return bin_.path(); }
  const fs::path& home() const { return home_.home(); }
  const fs::path& work() const { return home_.work(); }
  const fs::path& records() const { return records_.path(); }

  // A stand-in `name` that records its start and then runs `body` (bash).
  // With read_stdin, it first reads its whole standard input.
  fs::path tool(const std::string& name, const std::string& body, bool read_stdin = true) {
    fs::path p = bin_.path() / name;
    std::string script = kRecorder;
    if (read_stdin) script += "cat > \"$r/stdin\"\n";
    script += "touch \"$r/started\"\n";
    script += body;
    script += "\n";
    testkit::write_file(p, script);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return p;
  }

  // A file the test gives the stand-in to print (a stream-json transcript).
  fs::path data(const std::string& name, const std::string& content) {
    fs::path p = records_.path() / "data" / name;
    testkit::write_file(p, content);
    return p;
  }

  // How many times the stand-ins started.
  int runs() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(records_.path())) {
      if (e.path().filename().string().starts_with("run-")) ++n;
    }
    return n;
  }
  fs::path run(int i = 0) const { return records_.path() / ("run-" + std::to_string(i)); }

  std::vector<std::string> argv(int i = 0) const { return split0(testkit::read_file(run(i) / "argv")); }
  // The stand-in's own /proc/<pid>/cmdline, as any local user reads it.
  std::string cmdline(int i = 0) const { return testkit::read_file(run(i) / "cmdline"); }
  std::string stdin_text(int i = 0) const { return testkit::read_file(run(i) / "stdin"); }
  std::string cwd(int i = 0) const {
    std::string s = testkit::read_file(run(i) / "cwd");
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string env(int i = 0) const { return "\n" + testkit::read_file(run(i) / "env"); }
  bool env_has(const std::string& name, int i = 0) const { return env(i).find("\n" + name + "=") != std::string::npos; }
  std::optional<std::string> recorded(const std::string& file, int i = 0) const {
    if (!fs::exists(run(i) / file)) return std::nullopt;
    std::string s = testkit::read_file(run(i) / file);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  int pid(int i = 0) const { return std::stoi(testkit::read_file(run(i) / "pid")); }

  // Waits until the stand-in of run i has started its scripted part.
  bool wait_started(int i = 0, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (fs::exists(run(i) / "started")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Whether a process of the group of run i's stand-in still runs
  // (zombies waiting for a reaper do not count).
  bool group_alive(int i = 0) const {
    const int pgid = pid(i);
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat;
      try {
        stat = testkit::read_file(e.path() / "stat");
      } catch (const std::exception&) {
        continue;  // gone meanwhile
      }
      // "pid (comm) state ppid pgrp ...": comm may hold anything but ')'
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0, pgrp = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
      if (pgrp == pgid && state != 'Z' && state != 'X') return true;
    }
    return false;
  }
  // Waits until no process of that group runs; false when the limit passed.
  bool wait_group_gone(int i = 0, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (group_alive(i)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  static std::vector<std::string> split0(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\0') {
        out.push_back(s.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }

 private:
  testkit::TempDir bin_{"corvanta-fake-bin"};
  testkit::TempDir records_{"corvanta-fake-records"};
  testkit::TestHome home_;
  testkit::ScopedEnv path_;
  testkit::ScopedEnv dir_;
};

}  // namespace corvanta::agent::executors::testing
