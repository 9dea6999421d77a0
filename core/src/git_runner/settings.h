#pragma once
// Inside the git runner: the settings an untrusted run reads, whose each
// one is, and what the runner sets against them.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/git_runner/git_runner.h"
#include "corvanta/process/command.h"

namespace corvanta::git_runner::detail {

// What a file was when it was read: a change to it (or its replacement by
// a rename, as git writes its files) makes a different stamp.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t mtime_ns = -1;
  off_t size = -1;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
FileStamp stamp_of(const std::filesystem::path& file);
using Stamps = std::vector<std::pair<std::filesystem::path, FileStamp>>;
bool still_same(const Stamps& stamps);

std::vector<std::string_view> nul_fields(std::string_view text);
bool own_scope(std::string_view scope);

// What the settings a folder reads name of the programs this runner turns
// off, and whose they are: the project's own files ("local", "worktree" and
// what they include, in the repository or in one of its submodules) or the
// user's ("global", "system", "command"). A submodule's listing holds the
// user's settings as well: those stay the user's.
struct Configured {
  bool read = false;  // false: git could not tell (nothing is known of whose)
  // every filter and merge driver named, whoever set it and wherever
  std::set<std::string> filters, merges;
  // the user's own filter drivers: "clean", "smudge", "process" to the key
  // and value git would run, for each driver whose program keys are the
  // user's (whatever other keys of it the project sets)
  std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>> user_filters;
  // the last core.hooksPath, commit.gpgSign and tag.gpgSign git reads,
  // and the signing format and programs
  std::optional<RunSetting> hooks_path, commit_sign, tag_sign;
  std::map<std::string, std::string> signing;  // "gpg.format", "gpg.program", "gpg.ssh.program", ...
  // the work tree's top (empty outside one)
  std::filesystem::path top;
  // the files the user's own settings came from (global, system, what they
  // include, their excludes and attributes files), which an untrusted run
  // may read; and the files the project's own settings name that way
  // (what its config includes, its excludes and attributes files)
  std::vector<std::filesystem::path> user_files, project_files;
  // the files of attributes the settings have git read besides the work
  // tree's and the repository's own: every core.attributesFile named (the
  // default one where none is; a relative one from the top of the work
  // tree, as git reads it), and the system's beside the system's
  // settings; whether a setting has git read them from elsewhere
  // (attr.tree)
  std::vector<std::filesystem::path> attributes_files;
  bool attributes_elsewhere = false;
  // the settings as listed
  RunSettings settings;
};

// What an index file holds of what the runner asks: its gitlinks, its
// .gitattributes files (paths from the top), and whether it holds folders
// (a sparse index, whose folders stand for files it does not list).
struct IndexFacts {
  std::vector<std::string> gitlinks;
  std::vector<std::string> attributes;
  bool folders = false;
};
// Those of the index file `index`, read again only when the file changed;
// none when it cannot be read whole as an index (git then tells).
std::shared_ptr<const IndexFacts> index_facts(const std::filesystem::path& index);

// The places a repository's data may lie in (the project, its git dir and
// common dir; none: anywhere), and whether a submodule whose .git leads
// beyond them has its settings read (the window's reach) or is only named.
struct Within {
  std::vector<std::filesystem::path> roots;
  bool follow_out = true;
};

// The settings of `dir` as git there reads them with `env` (the judged
// places pinned in it), read again only when a file they came from has
// changed.
std::shared_ptr<const Configured> settings_of(const std::filesystem::path& dir, const process::Environment& env,
                                              const Within& places = {});

// The configuration entries that turn off what `c` names, for a read or a
// change, and the filter drivers `more_filters` names besides.
std::vector<std::pair<std::string, std::string>> overrides_of(const Configured& c,
                                                              const std::set<std::string>& more_filters = {});

// Whether the settings are neutralised (the tests turn it off).
bool neutralising();
void set_neutralising(bool on);

// The files the user's own settings come from and name to be read, for a
// git in no repository: the global and system files, what they include,
// the excludes and attributes files.
std::vector<std::filesystem::path> user_files(const process::Environment& env);

}  // namespace corvanta::git_runner::detail
