#pragma once
// The asynchronous face of the process runner: start a child on an
// executor, stream its output as lines, co_await its end.
//
//   process::Child child(co_await asio::this_coro::executor, cmd);
//   while (auto line = co_await child.next_line()) handle(*line);
//   process::Result r = co_await child.wait();
//
// stdout and stderr are always read together, so a child that fills one of
// them never blocks on the other. Output goes one of three ways, chosen at
// start: a queue read with next_line() (unbounded: the child is never held
// up by a slow reader), a callback called for each line or for each chunk
// as read, or captured whole in Result::out / Result::err.
//
// The Child owns its process group: destroying it kills (SIGKILL) whatever
// is still running in the group. Every member function is safe to call from
// any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/process/command.h"

namespace corvanta::process {

enum class Stream { out, err };

// One line of output without its "\n" (nor a "\r" before it); a last line
// without a newline is delivered when the stream ends. A line longer than
// Command::line_limit is cut: text holds its first line_limit bytes and
// cut_bytes says how many more were read and dropped.
struct Line {
  Stream stream;
  std::string text;
  std::size_t cut_bytes = 0;
};

enum class Output {
  lines,    // queued for next_line()
  capture,  // kept whole in Result::out and Result::err
};

// Called on the child's executor for every line, in the order read.
using LineHandler = std::function<void(Line)>;
// Called on the child's executor with the bytes of each read of stdout or
// stderr as they come, for output that is not cut into lines (a framed
// protocol's bodies); an empty chunk says that the stream has ended.
using ChunkHandler = std::function<void(Stream, std::string_view)>;

class Child {
 public:
  // Starts the command; throws Error when it cannot.
  Child(boost::asio::any_io_executor executor, const Command& command, Output output = Output::lines);
  Child(boost::asio::any_io_executor executor, const Command& command, LineHandler on_line);
  Child(boost::asio::any_io_executor executor, const Command& command, ChunkHandler on_chunk);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The child's pid, which is also its process group id.
  int pid() const { return pid_; }

  // The next line of stdout or stderr; nullopt once both have ended and
  // every line was taken. Only with Output::lines; one reader at a time.
  boost::asio::awaitable<std::optional<Line>> next_line();

  // Completes once the child has exited and its output was read (see
  // Command::output_drain). Several waiters may wait; all get the result.
  boost::asio::awaitable<Result> wait();
  // The same for code that does not use coroutines; called on the
  // child's executor.
  void on_exit(std::function<void(Result)> handler);

  // Queues bytes for stdin (Command::keep_stdin_open) and returns at once:
  // nullopt when they were queued, else why they were refused: stdin is
  // not open for writing or was closed, the child ended or stopped reading
  // (a write that made no progress for Command::stdin_stall_limit closes
  // stdin and drops what waited), or the queue would pass
  // Command::stdin_queue_limit bytes. Queued bytes are written whole, in
  // the order queued, by one writer on the child's executor.
  std::optional<std::string> send_stdin(std::string bytes);
  // The same through the queue, completing once the bytes are written:
  // true, or false when they were refused or dropped.
  boost::asio::awaitable<bool> write_stdin(std::string bytes);
  // Refuses further writes and closes stdin once what is queued has been
  // written (or dropped as above). Returns at once.
  void close_stdin();

  // SIGTERM to the process group, then SIGKILL to whatever of the group is
  // left after grace. Returns at once; wait() tells the end.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // SIGKILL to the process group.
  void kill();

  struct State;

 private:
  Child(boost::asio::any_io_executor executor, const Command& command, Output output, LineHandler on_line,
        ChunkHandler on_chunk);

  std::shared_ptr<State> state_;
  int pid_ = -1;
};

}  // namespace corvanta::process
