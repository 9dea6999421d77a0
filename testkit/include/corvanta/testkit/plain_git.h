#pragma once
// The tests' own git and gh, as a person runs them in a terminal: what a
// test makes its fixtures with, and plain git's answers it compares the
// daemon's with. The process runner starts git, gh and git's programs only
// when the git runner made the command, or through this.
//
//   testkit::run_plain({"git", {"init", "-q", dir.string()}});
//   auto r = testkit::plain_git(repo, {"status", "--porcelain"});

#include <filesystem>
#include <string>
#include <vector>

#include "corvanta/process/command.h"

namespace corvanta::testkit {

struct PlainGit {
  // `command` (git, gh or a git program) as it is, started and waited for.
  static process::Result run(process::Command command);
};

inline process::Result run_plain(process::Command command) { return PlainGit::run(std::move(command)); }

// git with `args` in `dir`, with this process's environment.
process::Result plain_git(const std::filesystem::path& dir, std::vector<std::string> args);

// What plain git with `args` in `dir` wrote; std::runtime_error with its
// words when it fails, unless `must` is false.
std::string run_git(const std::filesystem::path& dir, std::vector<std::string> args, bool must = true);
// A new repository in `dir` (made when missing) on `branch`, with a
// committer's name and email of its own.
void init_repo(const std::filesystem::path& dir, const std::string& branch = "main");
// The file `name` in `dir` written with `text`, staged and committed with
// the message `msg`.
void commit_file(const std::filesystem::path& dir, const std::string& name, const std::string& text,
                 const std::string& msg);

}  // namespace corvanta::testkit
