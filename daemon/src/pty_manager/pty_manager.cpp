#include "pty_manager/pty_manager.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "corvanta/crypto/crypto.h"
#include "corvanta/files/files.h"
#include "corvanta/log/log.h"
#include "corvanta/process/pty.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/terminals.h"


namespace corvanta::daemon::pty_manager {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() { return log::logger("corvanta_daemon::pty_manager"); }

// One read of the terminal, one event: the front end draws as it comes.
constexpr std::size_t kReadSize = 4096;

// The shell gets the daemon's environment, as a terminal of the user's own
// would, without the secrets the daemon holds (the provider keys and tokens
// every child is spared), with the terminal type set and the marker of a
// model tool's shell taken out.
process::Environment shell_environment() {
  process::Environment env = process::Environment::inherited();
  env.set("TERM", "xterm-256color");
  env.set("COLORTERM", "truecolor");
  env.unset("CLAUDECODE");
  return env;
}

fs::path start_folder(const std::string& cwd, const process::Environment& env) {
  std::error_code ec;
  if (!cwd.empty() && fs::is_directory(cwd, ec)) return cwd;
  if (auto home = env.get("HOME"); home && !home->empty()) return *home;
  try {
    return files::home_dir();
  } catch (const std::exception&) {
    return "/";
  }
}

}  // namespace

struct PtyRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<PtySession>> sessions;
};

struct PtySession : std::enable_shared_from_this<PtySession> {
  // Owns both descriptors from here on: `master` writes and resizes, and
  // `copy`, a second handle on it, reads; closing the writer (end of input)
  // must not end the reading of what the shell still prints.
  PtySession(asio::io_context& io, std::string id, int pid, int master, int copy, Publish publish,
             std::weak_ptr<PtyRegistry> registry)
      : strand(asio::make_strand(io)),
        writer(strand),
        reader(strand),
        hangup(strand),
        id(std::move(id)),
        pid(pid),
        publish(std::move(publish)),
        registry(std::move(registry)) {
    writer.assign(master);
    reader.assign(copy);
  }

  struct Write {
    std::string bytes;
    std::promise<std::optional<std::string>> done;
  };

  asio::strand<asio::io_context::executor_type> strand;
  asio::posix::stream_descriptor writer, reader;
  asio::steady_timer hangup;
  const std::string id;
  const int pid;
  const Publish publish;
  const std::weak_ptr<PtyRegistry> registry;
  // Set, under its lock, while the ended shell is still a zombie: from then
  // on its pid (and group id) may be handed to another process, which no
  // kill may reach.
  std::mutex exit_mutex;
  bool reaped = false;
  // on the strand only
  std::array<char, kReadSize> buffer{};
  std::deque<std::shared_ptr<Write>> writes;
  bool writing = false;
  bool output_ended = false;

  void start_reading() {
    asio::post(strand, [self = shared_from_this()] { self->read_next(); });
  }

  void read_next() {
    reader.async_read_some(asio::buffer(buffer), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
      if (n > 0) {
        self->publish(protocol::WsEvent{
            {protocol::EventKind::PtyOutput,
             protocol::PtyOutputData{self->id, crypto::base64_encode(std::string_view(self->buffer.data(), n))}}});
      }
      if (!ec) {
        self->read_next();
        return;
      }
      // EIO is how the master side says that the last holder of the
      // terminal closed it: the end of the output, not a fault
      if (ec == boost::system::errc::io_error || ec == asio::error::eof || ec == asio::error::operation_aborted) {
        logger().info("PTY session '{}' EOF", self->id);
      } else {
        logger().warn("PTY session '{}' read error: {}", self->id, ec.message());
      }
      self->end_of_output();
    });
  }

  void end_of_output() {
    output_ended = true;
    hangup.cancel();
    boost::system::error_code ignored;
    reader.close(ignored);
    // The shell has closed the terminal and is ending: it is taken back on
    // a thread of its own (a wait that may take a moment must not hold a
    // runtime thread), its id is given up, and the end is announced once
    // it is, so a client may open the same id again at once.
    std::thread([self = shared_from_this()] { self->reap(); }).detach();
  }

  void reap() {
    siginfo_t info{};
    // wait for the end without taking the process back yet: while it is a
    // zombie its pid cannot be reused, so a kill that got in first is safe
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(exit_mutex);
      reaped = true;
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    process::forget_pty_group(pid);
    if (auto shared = registry.lock()) {
      std::lock_guard lock(shared->mutex);
      auto it = shared->sessions.find(id);
      if (it != shared->sessions.end() && it->second.get() == this) shared->sessions.erase(it);
    }
    publish(protocol::WsEvent{{protocol::EventKind::PtyExited, protocol::PtyExitedData{id, 0}}});
  }

  void write_next() {
    if (writing || writes.empty()) return;
    writing = true;
    auto w = writes.front();
    asio::async_write(writer, asio::buffer(w->bytes),
                      [self = shared_from_this(), w](boost::system::error_code ec, std::size_t) {
                        self->writing = false;
                        self->writes.pop_front();
                        w->done.set_value(ec ? std::optional<std::string>(ec.message()) : std::nullopt);
                        self->write_next();
                      });
  }

  // End of input: a line feed and the terminal's end-of-file character
  // (what a user's Ctrl-D at a fresh prompt sends), then the writer closes.
  // A shell that goes on regardless is hung up after `delay`.
  void close_input(std::chrono::milliseconds delay) {
    asio::post(strand, [self = shared_from_this(), delay] {
      termios settings{};
      if (self->writer.is_open() && ::tcgetattr(self->writer.native_handle(), &settings) == 0 &&
          settings.c_cc[VEOF] != _POSIX_VDISABLE) {
        const char bytes[2] = {'\n', static_cast<char>(settings.c_cc[VEOF])};
        [[maybe_unused]] auto n = ::write(self->writer.native_handle(), bytes, sizeof bytes);
      }
      boost::system::error_code ignored;
      self->writer.close(ignored);
      if (self->output_ended) return;
      self->hangup.expires_after(delay);
      self->hangup.async_wait([self](boost::system::error_code ec) {
        if (ec || self->output_ended) return;
        // the last handle of the master side goes: the kernel hangs the
        // terminal up (SIGHUP to the shell's session)
        boost::system::error_code ignored;
        self->reader.close(ignored);
      });
    });
  }

  void kill() {
    {
      std::lock_guard lock(exit_mutex);
      if (!reaped) ::kill(-pid, SIGKILL);
    }
    asio::post(strand, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->writer.close(ignored);
      self->reader.close(ignored);
    });
  }
};

PtyManager::PtyManager(asio::io_context& io, Publish publish)
    : io_(io), publish_(std::move(publish)), registry_(std::make_shared<PtyRegistry>()) {}

PtyManager::~PtyManager() { close_all(); }

std::optional<std::string> PtyManager::create_session(const std::string& id, const std::string& shell,
                                                      const std::string& cwd, std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lock(registry_->mutex);
  if (registry_->sessions.contains(id)) {
    logger().info("PTY session '{}' already exists, reusing", id);
    return std::nullopt;
  }
  process::Command command(shell);
  command.env = shell_environment();
  command.cwd = start_folder(cwd, command.env);
  process::PtyChild child;
  try {
    child = process::start_on_pty(command, cols, rows);
  } catch (const process::Error& e) {
    return std::string(e.what());
  }
  const int copy = ::fcntl(child.master, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) {
    const std::string reason = std::strerror(errno);
    // nothing may be left behind: the shell is ended and taken back here
    ::close(child.master);
    ::kill(-child.pid, SIGKILL);
    while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    process::forget_pty_group(child.pid);
    return fmt::format("clone_reader failed: {}", reason);
  }
  auto session = std::make_shared<PtySession>(io_, id, child.pid, child.master, copy, publish_, registry_);
  session->start_reading();
  registry_->sessions.emplace(id, std::move(session));
  return std::nullopt;
}

PtyManager::WriteOutcome PtyManager::write_input(const std::string& id, std::string bytes, std::string& error) {
  std::shared_ptr<PtySession> session;
  {
    std::lock_guard lock(registry_->mutex);
    auto it = registry_->sessions.find(id);
    if (it == registry_->sessions.end()) return WriteOutcome::not_found;
    session = it->second;
  }
  if (bytes.empty()) return WriteOutcome::written;
  auto write = std::make_shared<PtySession::Write>();
  write->bytes = std::move(bytes);
  auto done = write->done.get_future();
  asio::post(session->strand, [session, write] {
    session->writes.push_back(write);
    session->write_next();
  });
  try {
    if (auto failed = done.get()) {
      error = *failed;
      return WriteOutcome::failed;
    }
  } catch (const std::future_error&) {
    error = "the terminal went away";
    return WriteOutcome::failed;
  }
  return WriteOutcome::written;
}

std::optional<std::string> PtyManager::resize_session(const std::string& id, std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lock(registry_->mutex);
  auto it = registry_->sessions.find(id);
  if (it == registry_->sessions.end()) return std::nullopt;
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  // the writer closes only after its session left the map, which this
  // lock keeps from happening meanwhile
  if (::ioctl(it->second->writer.native_handle(), TIOCSWINSZ, &size) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

bool PtyManager::close_session(const std::string& id) {
  std::shared_ptr<PtySession> session;
  {
    std::lock_guard lock(registry_->mutex);
    auto it = registry_->sessions.find(id);
    if (it == registry_->sessions.end()) return false;
    session = std::move(it->second);
    registry_->sessions.erase(it);
  }
  session->close_input(hangup_delay_);
  logger().info("PTY session '{}' closed", id);
  return true;
}

void PtyManager::close_all() {
  std::unordered_map<std::string, std::shared_ptr<PtySession>> all;
  {
    std::lock_guard lock(registry_->mutex);
    all.swap(registry_->sessions);
  }
  for (auto& [id, session] : all) session->kill();
}

std::size_t PtyManager::size() const {
  std::lock_guard lock(registry_->mutex);
  return registry_->sessions.size();
}

}  // namespace corvanta::daemon::pty_manager
