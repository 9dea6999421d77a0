#pragma once
// Inside the process runner: the one place that starts a child between
// a prepared exec and its result.

#include <sys/types.h>

#include <filesystem>
#include <vector>

#include "corvanta/process/command.h"

namespace corvanta::process::detail {

// Everything the child needs, made before it starts: in the child only
// system calls run, so nothing here may be built on the way.
struct SpawnRequest {
  const char* exe = nullptr;          // the path executed
  const char* const* argv = nullptr;  // argv[0] included, null-ended
  const char* const* envp = nullptr;  // null-ended
  const char* cwd = nullptr;          // nullptr keeps ours
  int stdio[3] = {-1, -1, -1};        // become 0, 1 and 2
  // A terminal's far end, or -1: the child then starts a new session with
  // it as the controlling terminal (stdio should name it too), instead of
  // only a process group of its own.
  int terminal = -1;
  // This process when the child is to die with the calling thread (the
  // parent-death signal follows the thread that starts it); 0 for a child
  // that outlives us.
  pid_t parent = 0;
  // A Landlock ruleset the child restricts itself to before exec, or -1.
  int exec_ruleset = -1;
};

// A ruleset that lets only `exec_only` (files, or folders and what lies
// beneath) be executed when given, and files be opened, made, changed and
// removed only as `hold` grants when given; -1 when the kernel has none
// (errno says why). Closed by the caller.
int make_ruleset(const std::vector<std::filesystem::path>* exec_only, const FileHold* hold) noexcept;
// The Landlock ABI this kernel offers; 0 for none.
int landlock_abi() noexcept;

struct Spawned {
  pid_t pid = -1;
  int error = 0;  // errno of the step that failed; 0 once exec has run
};

// Starts the child in its own process group (its own session on a
// terminal) with the standard streams
// given, every other descriptor closed, SIGPIPE and every handled signal
// back to default and no signal blocked, then executes it. The child
// shares our memory until exec (no page tables are copied, so no page of
// ours faults afterwards), and we wait for exec or its failure, whose errno
// is returned with nothing left running and nothing left to reap.
Spawned spawn(const SpawnRequest& request) noexcept;

}  // namespace corvanta::process::detail
