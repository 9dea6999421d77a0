#pragma once
// Inside the git runner: a git of the runner's own that only reads.

#include <filesystem>
#include <vector>

#include "corvanta/process/command.h"

namespace corvanta::git_runner::detail {

// A git of the runner's own that only looks (its settings, where the
// repository lies): no prompt, no pager, no transport, fsmonitor off (the
// one setting that starts a program before the answer), held to git's own
// programs, 20 s at most.
process::Command looking_git(const std::filesystem::path& dir, process::Environment env, std::vector<std::string> args);

}  // namespace corvanta::git_runner::detail
