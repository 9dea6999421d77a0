#include "corvanta/testkit/plain_git.h"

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

}  // namespace corvanta::testkit
