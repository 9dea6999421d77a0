#pragma once
// Inside the git runner: the one place its commands are started, and its
// own gits that only look.

#include <filesystem>
#include <stop_token>
#include <string_view>
#include <vector>

#include "corvanta/process/command.h"

namespace corvanta::git_runner::detail {

// Starts a command of the runner's making (the process runner starts git
// and gh only so) and waits for its end.
struct Launch {
  static process::Result run(process::Command command, const std::stop_token& stop = {});
};

// A git of the runner's own that only looks (its settings, where the
// repository lies): no prompt, no pager, no transport, fsmonitor off (the
// one setting that starts a program before the answer), held to git's own
// programs and to reading (it writes nothing anywhere), 20 s at most.
process::Command looking_git(const std::filesystem::path& dir, process::Environment env, std::vector<std::string> args);

// git's own programs on the PATH of `env`: every git there with its loader
// or interpreter, git's exec path, and false.
std::vector<std::filesystem::path> git_programs(const process::Environment& env);

// A program as exec finds it on the PATH of `env`, and what executing it
// executes too (its loader, the interpreter its "#!" line names); empty
// when it is not there.
std::vector<std::filesystem::path> program_files(std::string_view name, const process::Environment& env);

// Where git's own attributes file of the system may lie: /etc, and the
// "etc" beside the folder git's exec path lies in (git's build puts it
// there for any prefix but /usr). The one beside the system's settings
// file is told by git's settings.
const std::vector<std::filesystem::path>& system_attributes();

// The places every untrusted run may read: the system's (git's install,
// its libraries, /etc) and /dev/urandom; and /dev/null, which it may
// write too.
const process::FileHold& system_hold();

}  // namespace corvanta::git_runner::detail
