#pragma once
// Inside the git runner: what a git of the runner's that only reads may
// execute (git, its exec path, its loader).

#include <filesystem>
#include <vector>

#include "corvanta/process/command.h"

namespace corvanta::git_runner::detail {

std::vector<std::filesystem::path> own_programs(const process::Environment& env);

}  // namespace corvanta::git_runner::detail
