#include "corvanta/testkit/hostile_repo.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include "corvanta/process/command.h"
#include "corvanta/testkit/plain_git.h"

namespace corvanta::testkit {
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

constexpr const char* kHooks[] = {
    "applypatch-msg",     "pre-applypatch",     "post-applypatch",       "pre-commit",       "pre-merge-commit",
    "prepare-commit-msg", "commit-msg",         "post-commit",           "pre-rebase",       "post-checkout",
    "post-merge",         "pre-push",           "pre-receive",           "update",           "proc-receive",
    "post-receive",       "post-update",        "reference-transaction", "push-to-checkout", "pre-auto-gc",
    "post-rewrite",       "sendemail-validate", "fsmonitor-watchman",    "post-index-change"};

}  // namespace

std::string HostileRepo::git(std::vector<std::string> args) const {
  process::Command cmd{"git", std::move(args)};
  cmd.cwd = repo;
  for (const char* name : {"GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS", "GIT_DIR", "GIT_WORK_TREE"})
    cmd.env.unset(name);
  auto r = run_plain(std::move(cmd));
  if (!r.status.success()) throw std::runtime_error("git failed: " + r.err);
  return r.out;
}

HostileRepo::HostileRepo(const fs::path& repo_dir, const fs::path& aside)
    : repo(repo_dir), canary_dir(aside / "canaries") {
  fs::create_directories(repo);
  fs::create_directories(canary_dir);
  git({"init", "-q", "-b", "main"});
  git({"config", "user.name", "Tester"});
  git({"config", "user.email", "tester@example.com"});
  write(repo / ".gitattributes", "*.txt filter=evil diff=conv merge=mine\n*.md filter=x=y\n");
  write(repo / "a.txt", "1\n2\n3\n");
  write(repo / "b.md", "b\n");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "base"});
  git({"checkout", "-q", "-b", "task/x"});
  write(repo / "c.md", "c\n");
  git({"add", "c.md"});
  git({"commit", "-q", "-m", "branch work"});
  git({"checkout", "-q", "main"});
  write(repo / "s.txt", "s\n");
  git({"add", "s.txt"});
  write(repo / "a.txt", "1\n2\n3\nchanged\n");

  // each program leaves its canary; a filter passes its input through
  const fs::path programs = aside / "programs";
  auto program = [&](const std::string& name, const std::string& body) {
    const fs::path p = programs / name;
    write(p, "#!/bin/sh\ntouch '" + (canary_dir / name).string() + "'\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  git({"config", "filter.evil.clean", program("clean", "cat\n")});
  git({"config", "filter.evil.smudge", program("smudge", "cat\n")});
  git({"config", "filter.evil.required", "true"});
  git({"config", "filter.x=y.process", program("process", "exit 1\n")});
  git({"config", "core.fsmonitor", program("fsmonitor", "exit 1\n")});
  git({"config", "diff.external", program("external-diff", "exit 0\n")});
  git({"config", "diff.conv.textconv", program("textconv", "cat \"$1\"\n")});
  git({"config", "diff.conv.command", program("diff-command", "exit 0\n")});
  git({"config", "merge.mine.driver", program("merge-driver", "exit 0\n") + " %O %A %B"});
  git({"config", "gpg.program", program("gpg", "exit 1\n")});
  git({"config", "commit.gpgSign", "true"});
  git({"config", "tag.gpgSign", "true"});
  git({"config", "log.showSignature", "true"});
  git({"config", "core.pager", program("pager", "cat\n")});
  git({"config", "core.sshCommand", program("ssh", "exit 1\n")});
  git({"config", "core.editor", program("editor", "exit 0\n")});
  git({"config", "sequence.editor", program("sequence-editor", "exit 0\n")});
  for (const char* hook : kHooks) {
    const fs::path p = repo / ".git" / "hooks" / hook;
    write(p,
          "#!/bin/sh\ntouch '" + (canary_dir / (std::string("hook-") + hook)).string() + "'\ncat >/dev/null\nexit 0\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  // as unpacking does: every tracked file looks changed to the index
  const auto then = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  for (const char* name : {"a.txt", "b.md", ".gitattributes", "s.txt"}) fs::last_write_time(repo / name, then);
  clear_canaries();
}

std::vector<std::string> HostileRepo::canaries() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(canary_dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void HostileRepo::clear_canaries() const {
  std::error_code ec;
  for (const auto& name : canaries()) fs::remove(canary_dir / name, ec);
}

}  // namespace corvanta::testkit
