#pragma once
// A repository as an unpacked archive brings it: its own .git settings,
// hooks and attributes, every one naming a program that leaves a canary
// file when it runs. What a test drives through the repository must leave
// none behind.
//
//   testkit::HostileRepo hostile(dir / "repo", dir / "aside");
//   ... drive git in hostile.repo ...
//   EXPECT_THAT(hostile.canaries(), IsEmpty());
//
// The repository (branch main, identity set) has a commit of a.txt, b.md
// and .gitattributes ("*.txt filter=evil diff=conv merge=mine", "*.md
// filter=x=y"), a branch task/x that adds c.md, a staged s.txt and an
// unstaged change of a.txt; then its .git/config gets: filter drivers evil
// (clean, smudge, required) and "x=y" (process), core.fsmonitor,
// diff.external, diff.conv.textconv and .command, merge.mine.driver,
// gpg.program with commit.gpgSign and tag.gpgSign, log.showSignature,
// core.pager, core.sshCommand, core.editor, sequence.editor; and
// .git/hooks holds every hook git knows.
// The tracked files' timestamps are moved, as unpacking does, so that git
// reads them again.

#include <filesystem>
#include <string>
#include <vector>

namespace corvanta::testkit {

class HostileRepo {
 public:
  // Builds it in `repo` (made when missing; files already there are
  // committed with the rest), the programs in `aside`/programs, canaries in
  // `aside`/canaries. Throws std::runtime_error when git fails.
  HostileRepo(const std::filesystem::path& repo, const std::filesystem::path& aside);

  // The names of the canaries present ("clean", "hook-pre-commit", ...),
  // sorted.
  std::vector<std::string> canaries() const;
  void clear_canaries() const;

  // Runs the test's own git (none of the overrides) in the repository.
  std::string git(std::vector<std::string> args) const;

  std::filesystem::path repo;
  std::filesystem::path canary_dir;
};

}  // namespace corvanta::testkit
