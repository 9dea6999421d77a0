#pragma once
// A child that may outlive its handle and its parent: a background service
// the caller starts and then lets go (the desktop's daemon). Unlike Child,
// destroying the handle leaves it running; it still runs in its own process
// group with only stdin, stdout and stderr open.
//
//   process::Detached d(cmd, log_fd);   // stdout and stderr into log_fd
//   if (auto st = d.try_wait()) ...     // it ended early
//   d.release();                        // it runs on by itself

#include <optional>

#include "corvanta/process/command.h"

namespace corvanta::process {

class Detached {
 public:
  // Starts the command with stdin on /dev/null and stdout and stderr both
  // written to output_fd (one open file: the two streams share its
  // position). Command::input, keep_stdin_open and time_limit do not apply.
  // Throws Error as Child does.
  Detached(const Command& command, int output_fd);
  // Leaves the child running (a released or ended child is not touched).
  ~Detached();
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;

  // The child's pid, which is also its process group id.
  int pid() const { return pid_; }
  // Its exit status once it has ended (the child is then reaped); nullopt
  // while it runs, after release(), or when the check itself fails.
  std::optional<ExitStatus> try_wait();
  // SIGKILL to its process group, then reaps it.
  void kill();
  // Gives the child up: no further check or kill through this handle.
  void release() { released_ = true; }

 private:
  int pid_ = -1;
  bool released_ = false;
  bool ended_ = false;
};

}  // namespace corvanta::process
