#pragma once
// A descriptor that turns readable when a process ends, without reaping
// it: the way to watch a child's own exit rather than guess it from the
// end of its output.
//
//   const int fd = process::open_pidfd(child_pid);  // close-on-exec
//   if (fd < 0) ... errno says why

namespace corvanta::process {

// pidfd_open(pid): -1 with errno set when the kernel refuses. `pid` must be
// a child not yet reaped, or the number may name another process by then.
int open_pidfd(int pid) noexcept;

}  // namespace corvanta::process
