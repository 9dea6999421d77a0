#include "pty_manager/pty_manager.h"

#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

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
#include "corvanta/process/pidfd.h"
#include "corvanta/process/pty.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/terminals.h"
#include "corvanta/text/utf8.h"
#include "events/stream_gauges.h"

namespace corvanta::daemon::pty_manager {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

spdlog::logger& logger() { return log::logger("corvanta_daemon::pty_manager"); }

// What one PtyOutput event carries at most.
constexpr std::size_t kEventBytes = 4096;
// What one wake of the reader takes from the terminal at most: the output
// waiting then, in reads until none is left, goes out as the fewest events
// of kEventBytes, in one publish. A program that prints without end still
// lets the other work of the strand run between two bursts.
constexpr std::size_t kBurstBytes = 16 * kEventBytes;
// A read that returns less than this ends the burst: the program prints in
// small writes, which the line discipline hands on a line or two at a time,
// and chasing them costs a read per line.
constexpr std::size_t kTrickleBytes = 1024;
// While a program prints, the reader lets about this much gather before its
// next read, half of what a terminal holds before its program has to wait
// (about 19 KB): a program that prints line by line is then read in a few
// large reads per burst rather than one small read per line, and never
// waits on a reader that paused.
constexpr std::size_t kGatherBytes = 2 * kEventBytes;
// The pause that gathers it is at most this long, so output that follows
// a burst shows within it, and none below kShortestPause: a program that
// fills the terminal that fast is read as soon as it is readable.
constexpr std::chrono::microseconds kLongestPause{1000};
constexpr std::chrono::microseconds kShortestPause{50};
// A terminal's output reaches its screens whole: while this much of it
// waits in the clients' queues or for their acknowledgement, the reader
// stops reading (the program is then held up as a slow terminal holds it
// up), and it reads again once no more than kClientsCaughtUpBytes wait.
// The resume mark is close to the pause, so that a screen that acknowledges
// what it has parsed gets more before it has drawn the last of what it
// holds, and the window is wide, so that such a screen is handed large
// parts (from 64 KiB, the stream stopped and started and the screen drew a
// fifth slower; at 512 KiB a page parsing 10 MB still ran dry for a third
// of its time, and drew a frame for each of its many small parts). Seven
// MiB of events are about 5 MB of output: two parts of 2 MiB handed to the
// screen and the next one gathering while they are parsed. What is
// not written yet is held to less, kUnsentBytes: a connection's queue keeps
// 256 frames (about 1.4 MiB of full events), and past that the lag rule
// would drop the oldest; 768 KiB is about 140 frames, and a burst 16 more.
constexpr std::size_t kClientsBehindBytes = 7 * 1024 * 1024;
constexpr std::size_t kClientsCaughtUpBytes = 6 * 1024 * 1024;
constexpr std::size_t kUnsentBytes = 768 * 1024;
constexpr std::size_t kUnsentCaughtUpBytes = 512 * 1024;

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
  // the registered ids
  std::unordered_map<std::string, std::shared_ptr<PtySession>> sessions;
  // every terminal not ended yet, registered or closed: the daemon's stop
  // ends them all
  std::unordered_map<const PtySession*, std::shared_ptr<PtySession>> open;

  // The sign-in of each registered id, and of the last ids unregistered:
  // the WebSocket server asks for a terminal's owner for each of its
  // events, and must not wait for a terminal being started under `mutex`.
  ownership::Owners owners;
};

struct PtySession : std::enable_shared_from_this<PtySession> {
  // Owns the descriptors from here on: `master` writes and resizes, `copy`,
  // a second handle on it, reads, and `pidfd` tells the shell's exit.
  PtySession(asio::io_context& io, std::string id, std::string owner, int pid, int pidfd, int master, int copy,
             Publish publish, std::weak_ptr<PtyRegistry> registry, std::chrono::milliseconds grace,
             std::shared_ptr<events::StreamGauges> gauges)
      : strand(asio::make_strand(io)),
        writer(strand),
        reader(strand),
        exit_watch(strand),
        step(strand),
        pause(strand),
        id(std::move(id)),
        owner(std::move(owner)),
        pid(pid),
        pidfd(pidfd),
        publish(std::move(publish)),
        registry(std::move(registry)),
        grace(grace),
        gauges(std::move(gauges)),
        gauge(this->gauges ? this->gauges->open(this->id) : nullptr) {
    writer.assign(master);
    reader.assign(copy);
    // the reads of a burst take what is there and never wait
    boost::system::error_code ignored;
    reader.non_blocking(true, ignored);
    exit_watch.assign(pidfd);
  }

  // The steps of a terminal's end: each sends its signal to the session.
  enum class Stage { running, hung_up, terminated, killed };

  asio::strand<asio::io_context::executor_type> strand;
  asio::posix::stream_descriptor writer, reader;
  // closed only with the session: close_all polls `pidfd` from its thread
  asio::posix::stream_descriptor exit_watch;
  asio::steady_timer step;
  // between two bursts of a program that prints (read_burst)
  asio::steady_timer pause;
  const std::string id;
  // the sign-in that started it
  const std::string owner;
  const int pid;
  const int pidfd;
  const Publish publish;
  const std::weak_ptr<PtyRegistry> registry;
  const std::chrono::milliseconds grace;
  // how much of the output waits for the clients (none: nobody counts)
  const std::shared_ptr<events::StreamGauges> gauges;
  const std::shared_ptr<events::StreamGauge> gauge;
  // bytes accepted by write_input and not yet written
  std::atomic<std::size_t> queued{0};
  // Set, under its lock, when the ended shell is taken back: until then it
  // is at least a zombie, so its pid, which is also its session id, cannot
  // be handed to another process, and signalling the session reaches only
  // the terminal's own processes.
  std::mutex exit_mutex;
  bool reaped = false;
  // on the strand only
  std::vector<char> buffer = std::vector<char>(kBurstBytes);
  // when the last burst's reads ended
  std::chrono::steady_clock::time_point last_burst{};
  // bytes at the start of `buffer` read after a pause and not sent yet:
  // less than one event, sent with the next burst or, when that finds no
  // more, alone
  std::size_t held = 0;
  std::deque<std::string> writes;
  bool writing = false;
  Stage stage = Stage::running;
  bool shell_exited = false;
  bool output_ended = false;
  bool finished = false;
  // the reader waits for the clients to catch up (read_burst)
  bool held_up = false;

  void start() {
    asio::post(strand, [self = shared_from_this()] {
      self->read_next();
      self->watch_exit();
    });
  }

  // Waits until the terminal has output, then takes what is waiting
  // (read_burst). The reads themselves never wait: the descriptor is
  // non-blocking.
  void read_next() {
    reader.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      if (self->output_ended) return;  // the last step closed the terminal
      if (ec) {
        self->end_output(ec);
        return;
      }
      self->read_burst(false);
    });
  }

  // The first `bytes` of the buffer as the fewest events that the event
  // limit allows, in one publish; the rest moves to the front.
  void send(std::size_t bytes, std::size_t filled) {
    if (bytes > 0) {
      std::vector<protocol::WsEvent> events;
      events.reserve((bytes + kEventBytes - 1) / kEventBytes);
      for (std::size_t at = 0; at < bytes; at += kEventBytes) {
        const std::string_view chunk(buffer.data() + at, std::min(kEventBytes, bytes - at));
        events.push_back(protocol::WsEvent{
            {protocol::EventKind::PtyOutput, protocol::PtyOutputData{id, crypto::base64_encode(chunk)}}});
      }
      publish(std::move(events));
    }
    if (filled > bytes) std::memmove(buffer.data(), buffer.data() + bytes, filled - bytes);
    held = filled - bytes;
  }

  // Reads until the terminal has nothing more, a read brings only a
  // trickle, or the buffer is full, and sends what was read. Then, while
  // the program prints, the next burst waits for a pause of the time that
  // the program takes, at the rate of this burst, to print kGatherBytes,
  // less the time this burst took: the output gathers in the terminal
  // meanwhile, and a reader with more work than the pause takes none. A
  // burst after a pause sends whole events only and holds the rest for
  // the next, so that a program that prints without pause goes out in
  // full events; a read that finds nothing sends what is held. Only a read
  // that found the terminal empty waits for it to be readable again: a
  // wait begun with output left unread would wait for the next output.
  void read_burst(bool paced) {
    // Behind clients hold the reader up while the terminal runs; an ending
    // terminal's last output is read at once, its screens show it no more.
    if (gauge && stage == Stage::running && (gauge->queued() >= kClientsBehindBytes || gauge->unsent() >= kUnsentBytes)) {
      held_up = true;
      gauge->when_at_most(kClientsCaughtUpBytes, kUnsentCaughtUpBytes, [weak = weak_from_this()] {
        if (auto self = weak.lock()) asio::post(self->strand, [self] { self->go_on_reading(); });
      });
      return;
    }
    const auto began = std::chrono::steady_clock::now();
    std::size_t filled = held;
    boost::system::error_code ec;
    while (filled < buffer.size()) {
      const std::size_t n = reader.read_some(asio::buffer(buffer.data() + filled, buffer.size() - filled), ec);
      filled += n;
      if (ec == asio::error::interrupted) {
        ec.clear();
        continue;
      }
      if (ec || n < kTrickleBytes) break;
    }
    const std::size_t fresh = filled - held;
    const bool drained = ec == asio::error::would_block || ec == asio::error::try_again;
    if (ec && !drained) {
      send(filled, filled);
      end_output(ec);
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    // a program's first output after a quiet while is read at once, the
    // next burst after the longest pause
    const auto since_last =
        std::min<std::chrono::steady_clock::duration>(now - std::exchange(last_burst, now), std::chrono::seconds(1));
    if (fresh == 0) {
      send(filled, filled);
      read_next();  // the program has paused
      return;
    }
    send(paced ? filled / kEventBytes * kEventBytes : filled, filled);
    const auto gather = std::min<std::chrono::steady_clock::duration>(
        kLongestPause, since_last * static_cast<std::int64_t>(kGatherBytes) / static_cast<std::int64_t>(fresh));
    const auto wait = gather - (now - began);
    if (filled == buffer.size() || wait < kShortestPause) {
      if (drained && held == 0) {
        read_next();
        return;
      }
      // more waits: taken after what else the strand has to run
      asio::post(strand, [self = shared_from_this()] {
        if (!self->output_ended) self->read_burst(true);
      });
      return;
    }
    pause.expires_after(wait);
    pause.async_wait([self = shared_from_this()](boost::system::error_code wait_ec) {
      if (wait_ec || self->output_ended) return;
      self->read_burst(true);
    });
  }

  void go_on_reading() {
    if (!std::exchange(held_up, false) || output_ended) return;
    read_burst(false);
  }

  void end_output(boost::system::error_code ec) {
    if (output_ended) return;
    // EIO is how the master side says that the last holder of the
    // terminal closed it: the end of the output, not a fault
    if (ec == boost::system::errc::io_error || ec == asio::error::eof) {
      logger().info("PTY session '{}' EOF", id);
    } else {
      logger().warn("PTY session '{}' read error: {}", id, ec.message());
    }
    output_ended = true;
    boost::system::error_code ignored;
    reader.close(ignored);
    maybe_finish();
  }

  void watch_exit() {
    exit_watch.async_wait(asio::posix::descriptor_base::wait_read,
                          [self = shared_from_this()](boost::system::error_code ec) {
                            if (ec != asio::error::operation_aborted) self->on_shell_exit();
                          });
  }

  // The shell has ended (it stays a zombie until finish): its id is given
  // up at once, so that input finds no terminal and the same id opens a new
  // one, and what it left on the terminal is ended with the terminal.
  void on_shell_exit() {
    siginfo_t info{};
    int r = 0;
    while ((r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
    }
    if (r == 0 && info.si_pid == 0) {
      watch_exit();  // not ended after all
      return;
    }
    shell_exited = true;
    logger().info("PTY session '{}' shell ended", id);
    unregister();
    begin_ending();
    maybe_finish();
  }

  void unregister() {
    auto shared = registry.lock();
    if (!shared) return;
    std::lock_guard lock(shared->mutex);
    auto it = shared->sessions.find(id);
    if (it == shared->sessions.end() || it->second.get() != this) return;
    shared->sessions.erase(it);
    shared->owners.ended(id);
  }

  // From any thread: `sig` (and SIGCONT, so that a stopped job acts on it)
  // to every process group of the terminal's session.
  void signal_session(int sig) {
    std::lock_guard lock(exit_mutex);
    if (reaped) return;
    for (const int group : process::session_groups(pid)) {
      ::kill(-group, sig);
      if (sig != SIGKILL) ::kill(-group, SIGCONT);
    }
  }

  // As a terminal window that closes: the session is hung up, then ended.
  void begin_ending() {
    if (stage != Stage::running) return;
    stage = Stage::hung_up;
    drop_input();
    go_on_reading();
    signal_session(SIGHUP);
    next_step_after_grace();
  }

  void next_step_after_grace() {
    step.expires_after(grace);
    step.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->finished) return;
      if (self->stage == Stage::hung_up) {
        self->stage = Stage::terminated;
        self->signal_session(SIGTERM);
        self->next_step_after_grace();
        return;
      }
      self->stage = Stage::killed;
      self->signal_session(SIGKILL);
      // a holder of the terminal that left its session is hung up here
      self->output_ended = true;
      boost::system::error_code ignored;
      self->reader.close(ignored);
      self->writer.close(ignored);
      self->maybe_finish();
    });
  }

  // The terminal has ended once its shell has, its output has, and nothing
  // is left of its session (or the last signal has gone out).
  void maybe_finish() {
    if (finished || !shell_exited || !output_ended) return;
    if (stage != Stage::killed && !process::session_groups(pid).empty()) return;
    finished = true;
    boost::system::error_code ignored;
    step.cancel();
    pause.cancel();
    reader.close(ignored);
    writer.close(ignored);
    {
      std::lock_guard lock(exit_mutex);
      reaped = true;
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) < 0 && errno == EINTR) {
      }
    }
    process::forget_pty_group(pid);
    if (gauges) gauges->close(id, gauge);
    if (auto shared = registry.lock()) {
      std::lock_guard lock(shared->mutex);
      shared->open.erase(this);
    }
    std::vector<protocol::WsEvent> exited;
    exited.push_back(protocol::WsEvent{{protocol::EventKind::PtyExited, protocol::PtyExitedData{id, 0}}});
    publish(std::move(exited));
  }

  // From any thread; the caller has reserved the bytes in `queued`.
  void queue_input(std::string bytes) {
    asio::post(strand, [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
      if (self->stage != Stage::running) {
        self->queued -= bytes.size();
        return;
      }
      self->writes.push_back(std::move(bytes));
      self->write_next();
    });
  }

  void write_next() {
    if (writing || writes.empty()) return;
    writing = true;
    auto bytes = std::make_shared<const std::string>(std::move(writes.front()));
    writes.pop_front();
    asio::async_write(writer, asio::buffer(*bytes),
                      [self = shared_from_this(), bytes](boost::system::error_code ec, std::size_t) {
                        self->writing = false;
                        self->queued -= bytes->size();
                        if (ec && ec != asio::error::operation_aborted) {
                          logger().warn("PTY write error for '{}': {}", self->id, ec.message());
                          self->drop_input();
                        }
                        self->write_next();
                      });
  }

  // What is queued goes; a write under way is cancelled.
  void drop_input() {
    for (const auto& w : writes) queued -= w.size();
    writes.clear();
    boost::system::error_code ignored;
    writer.cancel(ignored);
  }

  void close() {
    asio::post(strand, [self = shared_from_this()] { self->begin_ending(); });
  }
};

PtyManager::PtyManager(asio::io_context& io, Publish publish, std::shared_ptr<events::StreamGauges> gauges)
    : io_(io), publish_(std::move(publish)), gauges_(std::move(gauges)), registry_(std::make_shared<PtyRegistry>()) {
  const auto grace = text::env_whole_number(kCloseGraceVariable, 1, 600'000);
  if (grace.value) grace_ = std::chrono::milliseconds(*grace.value);
  if (grace.rejected) {
    logger().warn("Ignoring {}='{}': expected whole milliseconds from 1 to 600000", kCloseGraceVariable,
                  *grace.rejected);
  }
}

PtyManager::~PtyManager() { close_all(); }

PtyManager::CreateOutcome PtyManager::create_session(const std::string& id, const Reach& reach,
                                                     const std::string& shell, const std::string& cwd,
                                                     std::uint16_t cols, std::uint16_t rows, std::string& error) {
  std::lock_guard lock(registry_->mutex);
  if (auto it = registry_->sessions.find(id); it != registry_->sessions.end()) {
    if (!reach.reaches(it->second->owner)) return CreateOutcome::taken;
    logger().info("PTY session '{}' already exists, reusing", id);
    return CreateOutcome::reused;
  }
  // an id another sign-in's terminal had a moment ago is still its own:
  // that terminal's last output and its replay go by the id
  if (!registry_->owners.free_for(id, reach)) return CreateOutcome::taken;
  process::Command command(shell);
  command.env = shell_environment();
  command.cwd = start_folder(cwd, command.env);
  process::PtyChild child;
  try {
    child = process::start_on_pty(command, cols, rows);
  } catch (const process::Error& e) {
    error = e.what();
    return CreateOutcome::failed;
  }
  // nothing may be left behind: the shell is ended and taken back here
  const auto abandon = [&child](const char* what, int copy) {
    const std::string reason = std::strerror(errno);
    ::close(child.master);
    if (copy >= 0) ::close(copy);
    ::kill(-child.pid, SIGKILL);
    while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    process::forget_pty_group(child.pid);
    return fmt::format("{} failed: {}", what, reason);
  };
  const int copy = ::fcntl(child.master, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) {
    error = abandon("clone_reader", -1);
    return CreateOutcome::failed;
  }
  // the shell is our child and not reaped, so its pid is still its own
  const int pidfd = process::open_pidfd(child.pid);
  if (pidfd < 0) {
    error = abandon("pidfd_open", copy);
    return CreateOutcome::failed;
  }
  auto session = std::make_shared<PtySession>(io_, id, reach.sign_in, child.pid, pidfd, child.master, copy, publish_,
                                              registry_, grace_, gauges_);
  registry_->sessions.emplace(id, session);
  registry_->open.emplace(session.get(), session);
  registry_->owners.opened(id, reach.sign_in);
  session->start();
  return CreateOutcome::started;
}

PtyManager::WriteOutcome PtyManager::write_input(const std::string& id, const Reach& reach, std::string bytes,
                                                 std::string& error) {
  std::shared_ptr<PtySession> session;
  {
    std::lock_guard lock(registry_->mutex);
    auto it = registry_->sessions.find(id);
    if (it == registry_->sessions.end() || !reach.reaches(it->second->owner)) return WriteOutcome::not_found;
    session = it->second;
  }
  if (bytes.empty()) return WriteOutcome::queued;
  if (bytes.size() > kInputQueueBytes) {
    error = fmt::format("PTY input for '{}' refused: {} bytes are more than a terminal's input queue holds ({})", id,
                        bytes.size(), kInputQueueBytes);
    return WriteOutcome::refused;
  }
  std::size_t waiting = session->queued.load();
  do {
    if (waiting + bytes.size() > kInputQueueBytes) {
      error = fmt::format(
          "PTY input for '{}' refused: {} bytes still wait for the program to read them (at most {} may wait)", id,
          waiting, kInputQueueBytes);
      return WriteOutcome::refused;
    }
  } while (!session->queued.compare_exchange_weak(waiting, waiting + bytes.size()));
  session->queue_input(std::move(bytes));
  return WriteOutcome::queued;
}

bool PtyManager::resize_session(const std::string& id, const Reach& reach, std::uint16_t cols, std::uint16_t rows,
                                std::optional<std::string>& error) {
  std::lock_guard lock(registry_->mutex);
  auto it = registry_->sessions.find(id);
  if (it == registry_->sessions.end() || !reach.reaches(it->second->owner)) return false;
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  // the writer closes only after its session left the map, which this
  // lock keeps from happening meanwhile
  if (::ioctl(it->second->writer.native_handle(), TIOCSWINSZ, &size) != 0) error = std::strerror(errno);
  return true;
}

bool PtyManager::close_session(const std::string& id, const Reach& reach) {
  std::shared_ptr<PtySession> session;
  {
    std::lock_guard lock(registry_->mutex);
    auto it = registry_->sessions.find(id);
    if (it == registry_->sessions.end() || !reach.reaches(it->second->owner)) return false;
    session = std::move(it->second);
    registry_->sessions.erase(it);
    registry_->owners.ended(id);
  }
  session->close();
  logger().info("PTY session '{}' closed", id);
  return true;
}

void PtyManager::close_all() {
  std::vector<std::shared_ptr<PtySession>> all;
  {
    std::lock_guard lock(registry_->mutex);
    for (const auto& [key, session] : registry_->sessions) registry_->owners.ended(key);
    registry_->sessions.clear();
    for (const auto& [key, session] : registry_->open) all.push_back(session);
  }
  if (all.empty()) return;
  std::vector<pollfd> shells;
  for (const auto& session : all) {
    session->signal_session(SIGHUP);
    session->close();
    shells.push_back(pollfd{session->pidfd, POLLIN, 0});
  }
  // the shells may save what they hold (a shell's history) before the rest goes
  const auto until = std::chrono::steady_clock::now() + kStopGrace;
  while (!shells.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int n = ::poll(shells.data(), shells.size(), static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    std::erase_if(shells, [](const pollfd& p) { return p.revents != 0; });
  }
  for (const auto& session : all) session->signal_session(SIGKILL);
}

std::optional<std::string> PtyManager::owner_of(const std::string& id) const { return registry_->owners.owner_of(id); }

std::size_t PtyManager::size() const {
  std::lock_guard lock(registry_->mutex);
  return registry_->sessions.size();
}

}  // namespace corvanta::daemon::pty_manager
