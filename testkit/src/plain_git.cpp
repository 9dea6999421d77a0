/*
 * Runs the git program for tests, with each call going through PlainGit::run, which marks the
 * command before process::run starts it.
 */
#include "corvanta/testkit/plain_git.h"

#include <filesystem>
#include <stdexcept>

#include "corvanta/testkit/temp.h"

namespace corvanta::testkit {

process::Result PlainGit::run(process::Command command) {
  command.git_runner_made_ = true;
  return process::run(command);
}

process::Result plain_git(const std::filesystem::path& dir, std::vector<std::string> args) {
  process::Command cmd{"git", std::move(args)};
  cmd.cwd = dir;
  return PlainGit::run(std::move(cmd));
}

std::string run_git(const std::filesystem::path& dir, std::vector<std::string> args, bool must) {
  auto r = plain_git(dir, std::move(args));
  // With must false the caller gets stdout even from a git that failed.
  if (must && !r.status.success()) throw std::runtime_error("git failed: " + r.err);
  return r.out;
}

void init_repo(const std::filesystem::path& dir, const std::string& branch) {
  std::filesystem::create_directories(dir);
  run_git(dir, {"init", "-q", "-b", branch});
  // An identity in the repository's own config lets commits work on a machine that has no global
  // one.
  run_git(dir, {"config", "user.name", "Tester"});
  run_git(dir, {"config", "user.email", "tester@example.com"});
}

void commit_file(const std::filesystem::path& dir, const std::string& name, const std::string& text,
                 const std::string& msg) {
  write_file(dir / name, text);
  // The -- keeps a name that begins with a dash from being read as an option.
  run_git(dir, {"add", "--", name});
  run_git(dir, {"commit", "-q", "-m", msg});
}

}  // namespace corvanta::testkit
