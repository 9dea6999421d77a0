#include "corvanta/process/child.h"
#include "corvanta/process/detached.h"
#include "corvanta/process/pty.h"

#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
// Boost.Process takes std::filesystem paths here (BOOST_PROCESS_USE_STD_FS);
// its 1.81 headers then miss these two includes
#include <boost/optional.hpp>
#include <type_traits>
#include <boost/process/v2/process.hpp>
#include <fmt/format.h>

#include "process/group_record.h"
#include "process/resolve.h"
#include "process/spawn.h"

namespace corvanta::process {

namespace asio = boost::asio;
namespace bp = boost::process::v2;
namespace fs = std::filesystem;

namespace {

// A file descriptor closed when it goes away.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Pipe make_pipe() {
  int p[2];
  // close-on-exec from birth: a child started meanwhile by another thread
  // must not inherit our ends and hold the stream open
  if (::pipe2(p, O_CLOEXEC) != 0) throw Error(fmt::format("cannot create pipe: {}", std::strerror(errno)));
  return Pipe{Fd(p[0]), Fd(p[1])};
}

// Writing to a pipe whose reader is gone must fail with EPIPE, not end us.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

// Every child is started by this one thread, which lives as long as the
// process: the kernel sends the parent-death signal when the thread that
// started a child ends, not the process, and a pool thread that is let go
// when idle would take the children it started with it.
class Spawner {
 public:
  static Spawner& instance() {
    static std::mutex guard;
    static Spawner* current = nullptr;
    std::lock_guard lock(guard);
    // a process forked from this one (a test's fork) has no such thread
    if (current == nullptr || current->owner_ != ::getpid()) {
      // never destroyed: its thread may still wait on it while the process exits
      current = new Spawner;
    }
    return *current;
  }

  // Runs job on the spawner thread and waits for it; rethrows what it threw.
  void run(const std::function<void()>& job) {
    Pending pending{&job, false, {}};
    std::unique_lock lock(mutex_);
    queue_.push_back(&pending);
    work_.notify_one();
    done_.wait(lock, [&] { return pending.done; });
    if (pending.error) std::rethrow_exception(pending.error);
  }

 private:
  struct Pending {
    const std::function<void()>* job;
    bool done = false;
    std::exception_ptr error;
  };

  Spawner() : owner_(::getpid()) {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    // signals are for the threads that wait on them
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return !queue_.empty(); });
      Pending* p = queue_.front();
      queue_.pop_front();
      lock.unlock();
      try {
        (*p->job)();
      } catch (...) {
        p->error = std::current_exception();
      }
      lock.lock();
      p->done = true;
      done_.notify_all();
    }
  }

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable work_, done_;
  std::deque<Pending*> queue_;
};

ExitStatus decode(int native) {
  ExitStatus s;
  if (WIFEXITED(native)) {
    s.code = WEXITSTATUS(native);
  } else if (WIFSIGNALED(native)) {
    s.signal = WTERMSIG(native);
  }
  return s;
}

// Completes a stored handler on its own executor, never inline.
template <class Handler, class... Args>
void complete(const asio::strand<asio::any_io_executor>& fallback, Handler&& handler, Args&&... args) {
  asio::post(fallback, asio::append(std::forward<Handler>(handler), std::forward<Args>(args)...));
}

}  // namespace

struct Child::State : std::enable_shared_from_this<Child::State> {
  explicit State(asio::any_io_executor ex)
      : strand(asio::make_strand(std::move(ex))),
        out_pipe(strand),
        err_pipe(strand),
        in_pipe(strand),
        time_limit_timer(strand),
        drain_timer(strand),
        grace_timer(strand),
        stall_timer(strand) {}

  asio::strand<asio::any_io_executor> strand;
  std::optional<bp::basic_process<asio::any_io_executor>> proc;
  asio::readable_pipe out_pipe, err_pipe;
  asio::writable_pipe in_pipe;
  asio::steady_timer time_limit_timer, drain_timer, grace_timer, stall_timer;
  int pid = -1;

  Output output = Output::lines;
  LineHandler on_line;
  ChunkHandler on_chunk;
  std::chrono::milliseconds output_drain{0};
  std::size_t capture_limit = static_cast<std::size_t>(-1);
  std::size_t capture_tail = 0;
  std::size_t line_limit = static_cast<std::size_t>(-1);

  // everything below is touched only on the strand
  std::array<std::string, 2> partial;
  std::array<std::size_t, 2> partial_cut{0, 0};
  std::array<std::string, 2> captured;
  std::array<std::string, 2> tails;
  std::array<std::uint64_t, 2> total_bytes{0, 0};
  std::array<bool, 2> stream_done{false, false};
  std::deque<Line> lines;
  std::optional<asio::any_completion_handler<void(std::optional<Line>)>> line_waiter;

  bool exited = false;
  bool timed_out = false;
  bool finished = false;
  ExitStatus status;
  std::vector<asio::any_completion_handler<void(Result)>> exit_waiters;
  std::vector<std::function<void(Result)>> exit_callbacks;

  // stdin: a queue that any thread fills and one writer on the strand
  // empties, so that no caller ever waits on a child that stops reading
  struct PendingWrite {
    std::string bytes;
    std::optional<asio::any_completion_handler<void(bool)>> done;
  };
  std::size_t input_limit = 0;
  std::chrono::milliseconds input_stall_limit{0};
  std::mutex input_mutex;  // guards the four below
  std::deque<PendingWrite> input_queue;
  std::size_t input_bytes = 0;  // queued, and the write under way
  bool input_writing = false;   // the writer runs
  bool input_closing = false;   // stdin closes once the queue is written
  // once set, every write is refused with it
  std::optional<std::string> input_refusal;
  // strand only: which write the stall timer watches, and whether it fired
  std::uint64_t write_round = 0;
  bool write_stalled = false;

  bool streams_done() const { return stream_done[0] && stream_done[1]; }

  // Queues bytes for the writer; nullopt when queued, else why not (`done`
  // has then been completed with false).
  std::optional<std::string> queue_input(std::string bytes, std::optional<asio::any_completion_handler<void(bool)>> done,
                                         bool bounded = true);

  // Refuses every later write with `why` (the first reason stays), drops
  // what waits and closes the pipe. On the strand.
  void shut_input(const std::string& why) {
    std::deque<PendingWrite> dropped;
    {
      std::lock_guard lock(input_mutex);
      if (!input_refusal) input_refusal = why;
      dropped.swap(input_queue);
      for (const auto& w : dropped) input_bytes -= w.bytes.size();
    }
    boost::system::error_code ignored;
    in_pipe.close(ignored);
    stall_timer.cancel();
    for (auto& w : dropped) {
      if (w.done) complete(strand, std::move(*w.done), false);
    }
  }

  // Delivers the line read so far on stream i.
  void emit(Stream s) {
    auto i = static_cast<std::size_t>(s);
    Line line{s, std::exchange(partial[i], {}), std::exchange(partial_cut[i], 0)};
    if (line.cut_bytes == 0 && !line.text.empty() && line.text.back() == '\r') line.text.pop_back();
    if (on_line) {
      on_line(std::move(line));
      return;
    }
    lines.push_back(std::move(line));
    wake_line_waiter();
  }

  void on_data(Stream s, std::string_view data) {
    auto i = static_cast<std::size_t>(s);
    if (on_chunk) {
      on_chunk(s, data);
      return;
    }
    if (output == Output::capture && !on_line) {
      std::string& kept = captured[i];
      total_bytes[i] += data.size();
      const std::size_t head = kept.size() < capture_limit ? std::min(data.size(), capture_limit - kept.size()) : 0;
      kept.append(data.substr(0, head));
      if (capture_tail > 0 && head < data.size()) {
        std::string& tail = tails[i];
        tail.append(data.substr(head));
        // trimmed in batches: the front goes once twice the tail is held
        if (tail.size() >= 2 * capture_tail) tail.erase(0, tail.size() - capture_tail);
      }
      return;
    }
    for (;;) {
      const auto nl = data.find('\n');
      const std::string_view segment = data.substr(0, nl);
      // a line never grows past the limit, however long the child writes
      // without a newline: the rest is read, counted and dropped
      std::string& part = partial[i];
      const std::size_t room = line_limit - std::min(line_limit, part.size());
      part.append(segment.substr(0, room));
      if (segment.size() > room) partial_cut[i] += segment.size() - room;
      if (nl == std::string_view::npos) break;
      emit(s);
      data.remove_prefix(nl + 1);
    }
  }

  void on_stream_end(Stream s) {
    auto i = static_cast<std::size_t>(s);
    if (on_chunk) on_chunk(s, {});
    if (!partial[i].empty() || partial_cut[i] > 0) emit(s);
    stream_done[i] = true;
    if (streams_done()) {
      drain_timer.cancel();
      wake_line_waiter();
    }
    maybe_finish();
  }

  void wake_line_waiter() {
    if (!line_waiter) return;
    auto h = std::move(*line_waiter);
    line_waiter.reset();
    if (!lines.empty()) {
      Line l = std::move(lines.front());
      lines.pop_front();
      complete(strand, std::move(h), std::optional<Line>(std::move(l)));
    } else {
      complete(strand, std::move(h), std::optional<Line>());
    }
  }

  // native is nullopt when the status could not be had (someone else
  // reaped the child): the result then says neither code nor signal
  void on_exit(std::optional<int> native) {
    exited = true;
    if (native) status = decode(*native);
    time_limit_timer.cancel();
    // reaped: from here on the pid may belong to someone else, so the
    // handle must never signal or wait on it again
    if (proc) {
      proc->detach();
      proc.reset();
    }
    // something the child left behind may hold its output open forever
    if (!streams_done()) arm_drain();
    maybe_finish();
  }

  // Closes the output pipes once the drain time has passed with nothing
  // left unread in them: what the child wrote before it ended is read
  // whole, however late a loaded machine comes round to reading it. A
  // process it left behind that never stops writing holds them open for
  // at most kDrainRounds drain times.
  static constexpr int kDrainRounds = 20;
  int drain_rounds = 0;
  void arm_drain() {
    drain_timer.expires_after(output_drain);
    drain_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->streams_done()) return;
      auto unread = [](asio::readable_pipe& pipe) {
        int bytes = 0;
        return pipe.is_open() && ::ioctl(pipe.native_handle(), FIONREAD, &bytes) == 0 && bytes > 0;
      };
      if (++self->drain_rounds < kDrainRounds && (unread(self->out_pipe) || unread(self->err_pipe))) {
        self->arm_drain();
        return;
      }
      boost::system::error_code ignored;
      self->out_pipe.close(ignored);
      self->err_pipe.close(ignored);
    });
  }

  void maybe_finish() {
    if (finished || !exited || !streams_done()) return;
    finished = true;
    shut_input("the child has ended");
    Result r = result();
    for (auto& h : exit_waiters) complete(strand, std::move(h), r);
    exit_waiters.clear();
    for (auto& cb : exit_callbacks) cb(r);
    exit_callbacks.clear();
  }

  Result result() const {
    Result r;
    r.status = status;
    r.out = captured[0];
    r.err = captured[1];
    for (std::size_t i = 0; i < 2; ++i) {
      std::string tail = tails[i];
      if (tail.size() > capture_tail) tail.erase(0, tail.size() - capture_tail);
      (i == 0 ? r.out_tail : r.err_tail) = std::move(tail);
    }
    r.out_bytes = total_bytes[0];
    r.err_bytes = total_bytes[1];
    r.timed_out = timed_out;
    return r;
  }

  void signal_group(int sig) const {
    if (pid > 0) ::kill(-pid, sig);
  }
};

namespace {

asio::awaitable<void> read_stream(std::shared_ptr<Child::State> s, Stream which) {
  auto& pipe = which == Stream::out ? s->out_pipe : s->err_pipe;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) s->on_data(which, std::string_view(buf.data(), n));
    if (ec) break;
  }
  s->on_stream_end(which);
}

// The one writer of a child's stdin: writes what is queued, in order,
// until the queue is empty, stdin fails or the child stops reading.
asio::awaitable<void> write_input(std::shared_ptr<Child::State> s) {
  for (;;) {
    Child::State::PendingWrite item;
    bool have_item = false;
    bool close_now = false;
    {
      std::lock_guard lock(s->input_mutex);
      if (s->input_queue.empty()) {
        s->input_writing = false;
        close_now = s->input_closing;
      } else {
        item = std::move(s->input_queue.front());
        s->input_queue.pop_front();
        have_item = true;
      }
    }
    if (!have_item) {
      if (close_now) s->shut_input("the input is closed");
      co_return;
    }
    std::string failure;
    std::size_t written = 0;
    while (written < item.bytes.size() && failure.empty()) {
      // a write that makes no progress for the stall limit is given up:
      // the timer cancels it, and the child is taken to read no more
      const std::uint64_t round = ++s->write_round;
      s->stall_timer.expires_after(s->input_stall_limit);
      s->stall_timer.async_wait([s, round](boost::system::error_code ec) {
        if (ec || round != s->write_round) return;
        s->write_stalled = true;
        boost::system::error_code ignored;
        s->in_pipe.cancel(ignored);
      });
      auto [ec, n] = co_await s->in_pipe.async_write_some(
          asio::buffer(item.bytes.data() + written, item.bytes.size() - written), asio::as_tuple(asio::use_awaitable));
      ++s->write_round;
      s->stall_timer.cancel();
      written += n;
      if (!ec) continue;
      if (s->write_stalled) {
        failure = fmt::format("the child did not read its input for {} ms", s->input_stall_limit.count());
      } else {
        failure = fmt::format("the input failed: {}", ec.message());
      }
    }
    {
      std::lock_guard lock(s->input_mutex);
      s->input_bytes -= item.bytes.size();
    }
    if (item.done) complete(s->strand, std::move(*item.done), failure.empty());
    if (!failure.empty()) {
      // part of a message may have gone: nothing after it could be read
      // as meant, so stdin closes
      s->shut_input(failure);
      std::lock_guard lock(s->input_mutex);
      s->input_writing = false;
      co_return;
    }
  }
}

// What every start needs of a command: the program found, the working
// folder checked, and the arguments and environment in the form exec
// takes.
struct ExecParts {
  fs::path exe;
  std::string cwd;
  std::vector<const char*> argv;  // points into exe and the command's args
  std::vector<std::string> env_entries;
  std::vector<const char*> envp;  // points into env_entries, so never copied
  Fd exec_ruleset;                // what the child may execute and touch, when held to it

  // argv[0] is the program's path, or `argv0` when given (a terminal's
  // shell sees the name it was asked by); a missing working folder is
  // refused here unless `check_cwd` is false, when the child's chdir says so
  explicit ExecParts(const Command& command, const char* argv0 = nullptr, bool check_cwd = true)
      : exe(detail::resolve_program(command)), cwd(command.cwd.string()) {
    if (check_cwd && !command.cwd.empty()) {
      std::error_code ec;
      if (!fs::is_directory(command.cwd, ec)) {
        throw Error(fmt::format("working folder not found: {}", command.cwd.string()));
      }
    }
    argv.reserve(command.args.size() + 2);
    argv.push_back(argv0 != nullptr ? argv0 : exe.c_str());
    for (const auto& a : command.args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    env_entries.reserve(command.env.vars().size());
    for (const auto& [k, v] : command.env.vars()) env_entries.push_back(k + "=" + v);
    for (const auto& e : env_entries) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    // git's programs run as the git runner made them, or not at all: a
    // command put together elsewhere would carry none of its hold
    if (!command.made_by_git_runner() && detail::is_git_program(exe))
      throw Error(fmt::format("{} is started by the git runner only", command.program));
    if (command.exec_only || command.file_hold) {
      exec_ruleset = Fd(detail::make_ruleset(command.exec_only ? &*command.exec_only : nullptr,
                                             command.file_hold ? &*command.file_hold : nullptr));
      // a kernel that offers the restriction and failed to make it (out of
      // descriptors or memory) runs nothing rather than run it unheld
      if (exec_ruleset.get() < 0 && exec_restriction_available())
        throw Error(
            fmt::format("cannot hold {} to what it may execute and touch: {}", exe.string(), std::strerror(errno)));
    }
  }
  ExecParts(const ExecParts&) = delete;
  ExecParts& operator=(const ExecParts&) = delete;

  detail::SpawnRequest request(int in, int out, int err, pid_t parent) const {
    detail::SpawnRequest r;
    r.exe = exe.c_str();
    r.argv = argv.data();
    r.envp = envp.data();
    r.cwd = cwd.empty() ? nullptr : cwd.c_str();
    r.stdio[0] = in;
    r.stdio[1] = out;
    r.stdio[2] = err;
    r.parent = parent;
    r.exec_ruleset = exec_ruleset.get();
    return r;
  }
};

// The error of a start that failed in the child or before it.
Error start_error(const Command& command, int error) {
  if (error == ENOENT) return Error(fmt::format("program not found: {}", command.program));
  return Error(fmt::format("cannot start {}: {}", command.program, std::system_category().message(error)));
}

}  // namespace

std::optional<std::string> Child::State::queue_input(std::string bytes,
                                                     std::optional<asio::any_completion_handler<void(bool)>> done,
                                                     bool bounded) {
  std::unique_lock lock(input_mutex);
  std::optional<std::string> refusal = input_refusal;
  if (!refusal && bounded && bytes.size() > input_limit - std::min(input_limit, input_bytes)) {
    refusal = fmt::format("the input queue is full: {} more bytes would pass its bound of {} bytes ({} waiting)",
                          bytes.size(), input_limit, input_bytes);
  }
  if (refusal) {
    lock.unlock();
    if (done) complete(strand, std::move(*done), false);
    return refusal;
  }
  input_bytes += bytes.size();
  input_queue.push_back(PendingWrite{std::move(bytes), std::move(done)});
  if (std::exchange(input_writing, true)) return std::nullopt;
  // the writer may start at once on this thread: never under the lock
  lock.unlock();
  asio::co_spawn(strand, write_input(shared_from_this()), asio::detached);
  return std::nullopt;
}

Child::Child(asio::any_io_executor executor, const Command& command, Output output)
    : Child(std::move(executor), command, output, LineHandler{}, ChunkHandler{}) {}

Child::Child(asio::any_io_executor executor, const Command& command, LineHandler on_line)
    : Child(std::move(executor), command, Output::lines, std::move(on_line), ChunkHandler{}) {}

Child::Child(asio::any_io_executor executor, const Command& command, ChunkHandler on_chunk)
    : Child(std::move(executor), command, Output::lines, LineHandler{}, std::move(on_chunk)) {}

Child::Child(asio::any_io_executor executor, const Command& command, Output output, LineHandler on_line,
             ChunkHandler on_chunk)
    : state_(std::make_shared<State>(std::move(executor))) {
  state_->output = output;
  state_->on_line = std::move(on_line);
  state_->on_chunk = std::move(on_chunk);
  state_->output_drain = command.output_drain;
  state_->capture_limit = command.capture_limit;
  state_->capture_tail = command.capture_tail;
  state_->line_limit = command.line_limit;
  state_->input_limit = command.stdin_queue_limit;
  state_->input_stall_limit = command.stdin_stall_limit;
  if (!command.keep_stdin_open) state_->input_refusal = "the input is not open for writing";
  const ExecParts parts(command);

  const bool stdin_pipe = command.input.has_value() || command.keep_stdin_open;
  Pipe in;
  if (stdin_pipe) {
    ignore_sigpipe();
    in = make_pipe();
  } else {
    in.read = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (in.read.get() < 0) throw Error(fmt::format("cannot open /dev/null: {}", std::strerror(errno)));
  }
  Pipe out = make_pipe();
  Pipe err = make_pipe();

  int start_errno = 0;
  Spawner::instance().run([&] {
    const detail::Spawned started =
        detail::spawn(parts.request(in.read.get(), out.write.get(), err.write.get(), ::getpid()));
    if (started.error != 0) {
      start_errno = started.error;
      return;
    }
    pid_ = started.pid;
    // before anyone can kill us: the next start ends what the group left
    detail::record_group(pid_);
  });
  if (start_errno != 0) throw start_error(command, start_errno);
  state_->pid = pid_;
  try {
    state_->proc.emplace(asio::any_io_executor(state_->strand), pid_);
  } catch (const std::exception& e) {
    // without a handle nobody would ever reap it: end it here
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    detail::forget_group(pid_);
    throw Error(fmt::format("cannot start {}: {}", command.program, e.what()));
  }

  in.read.reset();
  out.write.reset();
  err.write.reset();
  state_->out_pipe.assign(out.read.release());
  state_->err_pipe.assign(err.read.release());
  if (stdin_pipe) state_->in_pipe.assign(in.write.release());

  auto s = state_;
  // an open stdin gets the input first, through its queue, so that nothing
  // written later can come between
  if (command.input && command.keep_stdin_open) s->queue_input(*command.input, std::nullopt, false);
  asio::dispatch(s->strand, [s, input = command.keep_stdin_open ? std::nullopt : command.input,
                             limit = command.time_limit]() mutable {
    s->proc->async_wait([s](bp::error_code wait_ec, int) {
      std::optional<int> native;
      if (!wait_ec && s->proc) native = s->proc->native_exit_code();
      s->on_exit(native);
    });
    asio::co_spawn(s->strand, read_stream(s, Stream::out), asio::detached);
    asio::co_spawn(s->strand, read_stream(s, Stream::err), asio::detached);
    if (limit) {
      s->time_limit_timer.expires_after(*limit);
      s->time_limit_timer.async_wait([s](boost::system::error_code ec) {
        if (ec || s->exited) return;
        s->timed_out = true;
        s->signal_group(SIGKILL);
      });
    }
    if (input) {
      auto data = std::make_shared<std::string>(std::move(*input));
      asio::async_write(s->in_pipe, asio::buffer(*data), [s, data](boost::system::error_code, std::size_t) {
        boost::system::error_code ignored;
        s->in_pipe.close(ignored);
      });
    }
  });
}

Child::~Child() {
  if (!state_) return;
  state_->signal_group(SIGKILL);
  detail::forget_group(pid_);
  auto s = state_;
  asio::dispatch(s->strand, [s] {
    s->grace_timer.cancel();
    s->time_limit_timer.cancel();
    s->shut_input("the child was ended");
  });
}

// These return the awaitable made by async_initiate instead of being
// coroutines themselves: g++ 12 destroys a temporary inside a co_await
// expression twice, which would drop a reference to the state too many.
asio::awaitable<std::optional<Line>> Child::next_line() {
  auto s = state_;
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<Line>)>(
      [s](auto handler) {
        asio::dispatch(
            s->strand, [s, h = asio::any_completion_handler<void(std::optional<Line>)>(std::move(handler))]() mutable {
              s->line_waiter.emplace(std::move(h));
              if (!s->lines.empty() || s->streams_done() || s->on_line || s->on_chunk || s->output != Output::lines) {
                s->wake_line_waiter();
              }
            });
      },
      asio::use_awaitable);
}

asio::awaitable<Result> Child::wait() {
  auto s = state_;
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [s](auto handler) {
        asio::dispatch(s->strand, [s, h = asio::any_completion_handler<void(Result)>(std::move(handler))]() mutable {
          if (s->finished) {
            complete(s->strand, std::move(h), s->result());
          } else {
            s->exit_waiters.push_back(std::move(h));
          }
        });
      },
      asio::use_awaitable);
}

void Child::on_exit(std::function<void(Result)> handler) {
  auto s = state_;
  asio::dispatch(s->strand, [s, h = std::move(handler)]() mutable {
    if (s->finished) {
      h(s->result());
    } else {
      s->exit_callbacks.push_back(std::move(h));
    }
  });
}

std::optional<std::string> Child::send_stdin(std::string bytes) {
  return state_->queue_input(std::move(bytes), std::nullopt);
}

asio::awaitable<bool> Child::write_stdin(std::string bytes) {
  auto s = state_;
  auto data = std::make_shared<std::string>(std::move(bytes));
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [s, data](auto handler) {
        s->queue_input(std::move(*data), asio::any_completion_handler<void(bool)>(std::move(handler)));
      },
      asio::use_awaitable);
}

void Child::close_stdin() {
  auto s = state_;
  bool idle = false;
  {
    std::lock_guard lock(s->input_mutex);
    if (!s->input_refusal) s->input_refusal = "the input is closed";
    s->input_closing = true;
    idle = !s->input_writing;
  }
  // else the writer closes it once the queue is written
  if (idle) asio::dispatch(s->strand, [s] { s->shut_input("the input is closed"); });
}

void Child::stop(std::chrono::milliseconds grace) {
  auto s = state_;
  s->signal_group(SIGTERM);
  // a stopped (SIGSTOP) member only acts on SIGTERM once it runs again
  s->signal_group(SIGCONT);
  asio::dispatch(s->strand, [s, grace] {
    s->grace_timer.expires_after(grace);
    s->grace_timer.async_wait([s](boost::system::error_code ec) {
      if (!ec) s->signal_group(SIGKILL);
    });
  });
}

void Child::kill() { state_->signal_group(SIGKILL); }

Result run(const Command& command) { return run(command, std::stop_token()); }

Result run(const Command& command, const std::stop_token& stop) {
  asio::io_context io;
  std::optional<Result> result;
  {
    Child child(io.get_executor(), command, Output::capture);
    child.on_exit([&result](Result r) { result = std::move(r); });
    // from the stopping thread: kill() is safe from any thread, and the exit
    // is then reported here as for any other end
    std::stop_callback kill_on_stop(stop, [&child] { child.kill(); });
    while (!result && io.run_one() > 0) {
    }
  }
  if (!result) throw Error(fmt::format("lost track of {}", command.program));
  return std::move(*result);
}

Detached::Detached(const Command& command, int output_fd) {
  const ExecParts parts(command);

  Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw Error(fmt::format("cannot open /dev/null: {}", std::strerror(errno)));
  const detail::Spawned started = detail::spawn(parts.request(in.get(), output_fd, output_fd, 0));
  if (started.error != 0) throw start_error(command, started.error);
  pid_ = started.pid;
}

Detached::~Detached() = default;

std::optional<ExitStatus> Detached::try_wait() {
  if (released_ || ended_) return std::nullopt;
  int native = 0;
  pid_t r = ::waitpid(pid_, &native, WNOHANG);
  if (r != pid_) return std::nullopt;
  ended_ = true;
  return decode(native);
}

void Detached::kill() {
  if (released_ || ended_) return;
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  ended_ = true;
}

PtyChild start_on_pty(const Command& command, std::uint16_t cols, std::uint16_t rows) {
  // started the way every child is, on the terminal's far end
  std::optional<ExecParts> parts;
  try {
    parts.emplace(command, command.program.c_str(), false);
  } catch (const Error& e) {
    throw Error(fmt::format("spawn failed: {}", e.what()));
  }
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    throw Error(fmt::format("openpty failed: {}", std::strerror(errno)));
  }
  Fd master_fd(master);
  Fd slave_fd(slave);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);

  detail::SpawnRequest request = parts->request(slave, slave, slave, 0);
  request.terminal = slave;
  pid_t pid = -1;
  int start_errno = 0;
  // started by the spawner thread, as every child: the parent-death signal
  // follows the thread that started it
  Spawner::instance().run([&] {
    request.parent = ::getpid();
    const detail::Spawned started = detail::spawn(request);
    if (started.error != 0) {
      start_errno = started.error;
      return;
    }
    pid = started.pid;
    detail::record_group(pid);
  });
  if (start_errno != 0) throw Error(fmt::format("spawn failed: {}", std::strerror(start_errno)));
  return PtyChild{master_fd.release(), pid};
}

void forget_pty_group(int pid) noexcept { detail::forget_group(pid); }

}  // namespace corvanta::process
