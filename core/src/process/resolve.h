#pragma once
// Inside the process runner: where a Command's program lives.

#include <filesystem>

#include "corvanta/process/command.h"

namespace corvanta::process::detail {

// The executable the command names: a path is taken as is (relative to
// cwd), a bare name is looked up on the child's PATH, else on this
// process's PATH. Throws Error "program not found: x" when there is none.
std::filesystem::path resolve_program(const Command& command);

// Whether `exe` (or the file it links to) is git, gh or one of git's own
// programs (git-*).
bool is_git_program(const std::filesystem::path& exe);

}  // namespace corvanta::process::detail
