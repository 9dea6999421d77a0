/*
 * Runs a program as a child process and lets a test wait on its output, its port or its end; it
 * also reads process state from /proc. A thread per Program runs the io_context, whose callbacks
 * store each line and finally the result under one mutex and signal one condition variable. The
 * waiting methods sleep on that variable in the caller's thread, and the result, once set, stays,
 * so later waits for it return at once. The destructor kills the child and waits for its result
 * before it stops the loop.
 */
#include "corvanta/testkit/program.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "corvanta/files/files.h"
#include "corvanta/process/child.h"

namespace corvanta::testkit {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Program::Impl {
  asio::io_context io;
  // Keeps io.run() from returning while no handler is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner;

  mutable std::mutex mu;
  std::condition_variable changed;
  std::vector<process::Line> lines;
  std::optional<process::Result> result;

  std::unique_ptr<process::Child> child;

  explicit Impl(const process::Command& command) {
    child = std::make_unique<process::Child>(io.get_executor(), command, [this](process::Line line) {
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
      changed.notify_all();
    });
    child->on_exit([this](process::Result r) {
      std::lock_guard lock(mu);
      result = std::move(r);
      changed.notify_all();
    });
    // Started last, so both callbacks are in place before any handler can run.
    runner = std::thread([this] { io.run(); });
  }

  ~Impl() {
    if (child) {
      child->kill();
      // The loop must still run here, since the exit callback is what sets the result; with
      // io.stop() first this would wait out the full 30 seconds.
      wait_result(std::chrono::seconds(30));
      child.reset();
    }
    work.reset();
    io.stop();
    if (runner.joinable()) runner.join();
  }

  std::optional<process::ExitStatus> wait_result(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    // The predicate is checked before sleeping, so a result that is already there is returned even
    // with a zero timeout.
    if (!changed.wait_for(lock, timeout, [&] { return result.has_value(); })) return std::nullopt;
    return result->status;
  }
};

namespace {

process::Command make_command(std::filesystem::path executable, std::vector<std::string> args,
                              std::map<std::string, std::string> env, std::filesystem::path cwd) {
  process::Command cmd(executable.string(), std::move(args));
  cmd.cwd = std::move(cwd);
  for (auto& [k, v] : env) cmd.env.set(k, v);
  return cmd;
}

bool can_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Program::Program(std::filesystem::path executable, std::vector<std::string> args,
                 std::map<std::string, std::string> env, std::filesystem::path cwd)
    : Program(make_command(std::move(executable), std::move(args), std::move(env), std::move(cwd))) {}

Program::Program(process::Command command) : impl_(std::make_unique<Impl>(command)) {}

// Defaulted here, where Impl is complete, as unique_ptr needs to delete it.
Program::~Program() = default;

std::filesystem::path Program::build_dir() {
  const char* dir = std::getenv("CORVANTA_BUILD_DIR");
  // An empty variable counts as unset.
  if (dir != nullptr && *dir != '\0') return dir;
  // a test program lives in its build tree: the nearest folder above it
  // that CMake configured is the tree
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (auto d = self.parent_path(); !d.empty(); d = d.parent_path()) {
      if (std::filesystem::exists(d / "CMakeCache.txt", ec)) return d;
      // The parent of / is / again, so without this the walk would never end.
      if (d == d.root_path()) break;
    }
  }
  throw std::runtime_error("CORVANTA_BUILD_DIR is not set and no build folder (one with CMakeCache.txt) holds " +
                           self.string());
}

std::filesystem::path Program::daemon_path() { return build_dir() / "daemon" / "corvanta-daemon"; }

std::filesystem::path Program::desktop_path() { return build_dir() / "desktop" / "corvanta-desktop"; }

int Program::pid() const { return impl_->child->pid(); }

std::optional<std::string> Program::wait_for_line(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for_line([text](std::string_view line) { return line.find(text) != std::string_view::npos; }, timeout);
}

std::optional<std::string> Program::wait_for_line(std::function<bool(std::string_view)> pred,
                                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // The index lives outside the predicate, so pred sees each line once per call however often the
  // wait wakes. It starts at 0: lines that came before the call count too, and a second call with
  // the same text finds the same line again.
  std::size_t checked = 0;
  std::optional<std::string> found;
  impl_->changed.wait_for(lock, timeout, [&] {
    for (; checked < impl_->lines.size(); ++checked) {
      // pred runs with mu held, so it must not call back into methods that lock it, such as
      // running() or output().
      if (pred(impl_->lines[checked].text)) {
        found = impl_->lines[checked].text;
        return true;
      }
    }
    // every line is in once the result is there
    return impl_->result.has_value();
  });
  // Still empty when the time ran out or the program ended without a matching line.
  return found;
}

bool Program::wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  for (;;) {
    // Probing before the deadline check gives even a zero timeout one attempt.
    if (can_connect(port)) return true;
    if (Clock::now() >= end) return false;
    // nothing announces a listening socket, so this polls, and stops
    // early when the program ends
    if (impl_->wait_result(std::chrono::milliseconds(20))) return can_connect(port);
  }
}

std::optional<process::ExitStatus> Program::wait_exit(std::chrono::milliseconds timeout) {
  return impl_->wait_result(timeout);
}

process::ExitStatus Program::stop(std::chrono::milliseconds grace) {
  impl_->child->stop(grace);
  // SIGKILL lands after grace at the latest; the margin covers reaping
  if (auto status = impl_->wait_result(grace + std::chrono::seconds(30))) return *status;
  throw std::runtime_error("program did not end after SIGKILL");
}

process::ExitStatus Program::kill() {
  impl_->child->kill();
  if (auto status = impl_->wait_result(std::chrono::seconds(30))) return *status;
  throw std::runtime_error("program did not end after SIGKILL");
}

// Turns false when the exit callback has stored the result, which can be a little after the
// process itself ended.
bool Program::running() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->result.has_value();
}

std::vector<std::string> Program::stdout_lines() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& l : impl_->lines) {
    if (l.stream == process::Stream::out) out.push_back(l.text);
  }
  return out;
}

std::vector<std::string> Program::stderr_lines() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (const auto& l : impl_->lines) {
    if (l.stream == process::Stream::err) out.push_back(l.text);
  }
  return out;
}

std::string Program::output() const {
  std::lock_guard lock(impl_->mu);
  std::string out;
  // Both streams, in the order their lines reached the callback.
  for (const auto& l : impl_->lines) {
    out += l.text;
    out += '\n';
  }
  return out;
}

std::optional<std::string> read_proc_file(const std::filesystem::path& file) {
  try {
    return files::read_regular(file);
  } catch (const std::system_error&) {
    return std::nullopt;  // gone before the open, or while it was read (ESRCH)
  }
}

std::optional<ProcessStat> process_stat(int pid) {
  const auto read = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return std::nullopt;
  const std::string& text = *read;
  // the name in parentheses may hold spaces and parentheses of its own
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessStat s;
  s.name = text.substr(open + 1, close - open - 1);
  // For "42 (a (b) c) S 1 40" the name is "a (b) c", and the stream reads state S, parent 1 and
  // group 40.
  std::istringstream rest(text.substr(close + 1));
  if (!(rest >> s.state >> s.ppid >> s.pgrp)) return std::nullopt;
  return s;
}

bool process_runs(int pid) {
  const auto s = process_stat(pid);
  // A zombie keeps its /proc entry until its parent reaps it, so a readable stat alone does not
  // mean that the process runs.
  return s && s->state != 'Z' && s->state != 'X';
}

}  // namespace corvanta::testkit
