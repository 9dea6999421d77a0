#pragma once
// A program on a pseudo-terminal: the process runner's face for terminals.
//
//   process::Command shell{"/bin/bash"};
//   process::PtyChild pty = process::start_on_pty(shell, 80, 24);
//   // read and write pty.master; the shell is pty.pid, a session leader
//
// The program runs in a new session whose controlling terminal is the slave
// side (its standard input, output and error), with the command's working
// folder and environment as given: unlike Child, nothing is added or taken
// away. Every descriptor above 2 is closed before exec, it dies with this
// process, and a failed exec is reported by start_on_pty itself, not later
// as an exit status.

#include <cstdint>
#include <vector>

#include "corvanta/process/command.h"

namespace corvanta::process {

struct PtyChild {
  int master = -1;  // close-on-exec; the caller owns it
  int pid = -1;     // also the process group and session id; the caller reaps it
};

// Opens a pseudo-terminal of cols × rows cells and starts the command on it.
// Throws Error "openpty failed: <reason>" when no terminal can be had, and
// "spawn failed: <reason>" when the program cannot be found or started
// (nothing is left running or open then).
PtyChild start_on_pty(const Command& command, std::uint16_t cols, std::uint16_t rows);

// The process group of a shell started there is recorded as a child's is
// (leftovers.h); this takes it out once the shell has been reaped.
void forget_pty_group(int pid) noexcept;

// The process groups of session `sid` that have a live member (zombies left
// out): a terminal's shell and the jobs started on it, as long as they stay
// in its session. Signal them by group (kill(-group, …)), so that a member
// forked meanwhile is reached too; that is safe while the session's leader
// is not reaped, since until then no new process can take its number.
std::vector<int> session_groups(int sid);

}  // namespace corvanta::process
