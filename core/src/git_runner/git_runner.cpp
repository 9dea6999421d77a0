#include "corvanta/git_runner/git_runner.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "corvanta/files/files.h"
#include "corvanta/log/log.h"
#include "git_runner/launch.h"
#include "git_runner/settings.h"

namespace corvanta::git_runner {
namespace fs = std::filesystem;
using detail::Configured;
using detail::nul_fields;
using detail::own_scope;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_core::git_runner"); }

std::atomic<bool> hold_on{true};

// Whether untrusted runs are held to their places by the kernel; said once
// in the log where it is not offered.
bool holding() {
  const bool offered = process::file_hold_available();
  if (!offered) {
    static std::once_flag told;
    std::call_once(told, [] {
      lg().warn(
          "This kernel offers no file-system hold (Landlock): an untrusted project's git is judged before each run, "
          "not held where it runs");
    });
  }
  return offered && hold_on.load();
}

// Where the subcommand stands: after the global options, "-C <dir>" and
// "-c <entry>" taking the next argument along.
std::size_t subcommand_at(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size() && args[i].starts_with('-')) i += (args[i] == "-C" || args[i] == "-c") ? 2 : 1;
  return i;
}

// "--ignore-submodules=all" after diff and status, and
// "--no-ext-diff --no-textconv" after diff, log and show (an external diff
// or textconv answers with a program's output, or none), and after log and
// show no signature check (log.showSignature runs gpg.program on every
// signed commit listed).
std::vector<std::string> guarded_args(std::vector<std::string> args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 3);
  const std::size_t at = subcommand_at(args);
  const std::string command = at < args.size() ? args[at] : std::string();
  for (std::size_t i = 0; i < args.size(); ++i) {
    out.push_back(std::move(args[i]));
    if (i != at) continue;
    if (command == "diff" || command == "log" || command == "show") {
      out.emplace_back("--no-ext-diff");
      out.emplace_back("--no-textconv");
    }
    if (command == "log" || command == "show") out.emplace_back("--no-show-signature");
    // a submodule's status is a git of its own with that submodule's
    // settings; on the command line this beats a .gitmodules "ignore = none"
    if (command == "diff" || command == "status") out.emplace_back("--ignore-submodules=all");
  }
  return out;
}

// What a change would have git do that may need one of the user's own
// programs: the listings of the paths it writes (or stages), whether their
// content goes through a filter's smudge (written out) or clean (staged),
// the hooks it runs and whether it makes a commit or tag that is signed.
struct ChangeNeeds {
  std::vector<std::vector<std::string>> listings;
  bool smudge = false;
  bool cached_attributes = false;
  std::vector<std::string> hooks;
  bool commit = false, tag = false;
};

ChangeNeeds needs_of(const std::vector<std::string>& args) {
  ChangeNeeds n;
  const std::size_t at = subcommand_at(args);
  if (at >= args.size()) return n;
  const std::string& command = args[at];
  std::vector<std::string> options, positional, paths;
  bool dashes = false;
  // the options that take the next argument along
  const std::set<std::string> with_value = {"-b",     "-B",     "--orphan", "-m",        "-F",
                                            "-c",     "-C",     "--reason", "-X",        "--author",
                                            "--date", "--file", "--fixup",  "--message", "--reuse-message"};
  for (std::size_t i = at + 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (dashes) {
      paths.push_back(a);
    } else if (a == "--") {
      dashes = true;
    } else if (a.starts_with('-')) {
      options.push_back(a);
      if (with_value.contains(a) && i + 1 < args.size()) options.push_back(args[++i]);
    } else {
      positional.push_back(a);
    }
  }
  auto has = [&](std::initializer_list<const char*> names) {
    return std::any_of(options.begin(), options.end(), [&](const std::string& o) {
      return std::any_of(names.begin(), names.end(), [&](const char* n) { return o == n; });
    });
  };
  auto with_paths = [](std::vector<std::string> head, const std::vector<std::string>& paths) {
    head.emplace_back("--");
    head.insert(head.end(), paths.begin(), paths.end());
    return head;
  };
  if (command == "add") {
    if (!dashes) paths = positional;
    n.listings.push_back(with_paths({"diff-files", "--name-only", "-z"}, paths));
    n.listings.push_back(with_paths({"ls-files", "-z", "--full-name", "--others", "--exclude-standard"}, paths));
  } else if (command == "commit") {
    n.commit = !has({"--no-gpg-sign"});
    if (!has({"-n", "--no-verify"})) n.hooks = {"pre-commit", "commit-msg"};
    n.hooks.insert(n.hooks.end(), {"prepare-commit-msg", "post-commit"});
    if (has({"--amend"})) n.hooks.emplace_back("post-rewrite");
    if (has({"-a", "--all"})) n.listings.push_back({"diff-files", "--name-only", "-z"});
  } else if (command == "checkout" || command == "switch" || command == "restore") {
    if (command != "restore") n.hooks = {"post-checkout"};
    n.smudge = true;
    if (dashes || command == "restore") {
      if (command == "restore" && !dashes) paths = positional;
      if (command != "restore" && !positional.empty())
        n.listings.push_back(with_paths({"diff-index", "--name-only", "-z", positional.front()}, paths));
      else
        n.listings.push_back(with_paths({"diff-files", "--name-only", "-z"}, paths));
    } else if (!positional.empty()) {
      n.listings.push_back({"diff-index", "--name-only", "-z", positional.front()});
    }
  } else if (command == "reset") {
    if (has({"--hard", "--merge", "--keep"})) {
      n.smudge = true;
      n.listings.push_back(with_paths(
          {"diff-index", "--name-only", "-z", positional.empty() ? std::string("HEAD") : positional.front()}, paths));
    }
  } else if (command == "merge") {
    n.smudge = true;
    if (has({"--abort", "--quit"})) {
      n.listings.push_back({"diff-index", "--name-only", "-z", "HEAD"});
    } else {
      const std::string branch = !paths.empty() ? paths.back() : !positional.empty() ? positional.back() : "";
      if (!branch.empty()) n.listings.push_back({"diff", "--name-only", "-z", "HEAD..." + branch});
      if (!has({"--squash", "--ff-only", "--no-commit"})) n.commit = true;
      if (!has({"-n", "--no-verify"})) n.hooks = {"pre-merge-commit", "commit-msg"};
      n.hooks.insert(n.hooks.end(), {"prepare-commit-msg", "post-merge"});
    }
  } else if (command == "worktree" && !positional.empty() && positional.front() == "add") {
    if (!has({"--no-checkout"})) {
      n.hooks = {"post-checkout"};
      n.smudge = true;
      n.cached_attributes = true;
      // "add [options] <path> [<commit-ish>]"
      std::vector<std::string> rest(positional.begin() + 1, positional.end());
      rest.insert(rest.end(), paths.begin(), paths.end());
      n.listings.push_back(
          {"ls-tree", "-r", "--name-only", "--full-tree", "-z", rest.size() > 1 ? rest[1] : std::string("HEAD")});
    }
  } else if (command == "tag") {
    n.tag = has({"-a", "--annotate", "-m", "-F", "-s", "--sign"});
  }
  return n;
}

// A setting as git's documentation spells it.
std::string spelled(std::string key) {
  for (const auto& [low, shown] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"core.hookspath", "core.hooksPath"}, {"commit.gpgsign", "commit.gpgSign"}, {"tag.gpgsign", "tag.gpgSign"}})
    if (key == low) return std::string(shown);
  return key;
}

// The first word of a command as git would run it.
std::string first_word(std::string_view command) {
  while (!command.empty() && (command.front() == ' ' || command.front() == '\t')) command.remove_prefix(1);
  return std::string(command.substr(0, command.find_first_of(" \t\n")));
}

// A read of the runner's own in the repository (`args`, stdin `input`):
// its output, or none when it failed.
using Reader = std::function<std::optional<std::string>(std::vector<std::string>, std::optional<std::string>)>;

// Why an untrusted change may not run: every one of the user's own
// programs it would need (a hook of the user's hooks folder, the user's
// commit signing, the user's filter for a path it writes or stages), none
// when it needs none. The filter drivers its paths name go to `named`
// (turned off by name too: a worktree's settings may define one the
// repository's do not). `read_out` runs one of the runner's own reads there.
std::optional<ChangeNeedsTrust> change_refusal(const std::vector<std::string>& args, const Configured& c,
                                               const process::Environment& env, const Reader& read_out,
                                               std::set<std::string>& named) {
  const ChangeNeeds needs = needs_of(args);
  std::vector<ChangeNeedsTrust::Need> found;
  auto need = [&](std::string program, std::string setting) {
    for (const auto& n : found)
      if (n.program == program && n.setting == setting) return;
    found.push_back({std::move(program), std::move(setting)});
  };
  auto refusal = [&]() -> std::optional<ChangeNeedsTrust> {
    if (found.empty()) return std::nullopt;
    return ChangeNeedsTrust(std::move(found));
  };
  if (c.hooks_path && !own_scope(c.hooks_path->scope) && c.hooks_path->value && !c.hooks_path->value->empty()) {
    std::string folder = *c.hooks_path->value;
    if (folder.starts_with("~/")) folder = env.get("HOME").value_or("") + folder.substr(1);
    // a relative hooks folder lies in each project: the project's own
    if (fs::path(folder).is_absolute()) {
      for (const auto& hook : needs.hooks) {
        const fs::path file = fs::path(folder) / hook;
        std::error_code ec;
        if (fs::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0) need(file.string(), "core.hooksPath");
      }
    }
  }
  const auto& sign = needs.commit ? c.commit_sign : needs.tag ? c.tag_sign : std::nullopt;
  const auto signs = sign ? run_of(*sign) : std::nullopt;
  if ((needs.commit || needs.tag) && sign && !own_scope(sign->scope) && signs && signs->runs) {
    auto setting = [&](const std::string& k) {
      auto it = c.signing.find(k);
      return it == c.signing.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
    };
    const std::string format = setting("gpg.format").value_or("openpgp");
    std::optional<std::string> program = setting("gpg." + format + ".program");
    if (!program && format == "openpgp") program = setting("gpg.program");
    if (!program) program = format == "ssh" ? "ssh-keygen" : format == "x509" ? "gpgsm" : "gpg";
    need(first_word(*program), spelled(sign->key));
  }
  if (needs.listings.empty() || (c.user_filters.empty() && !needs.cached_attributes) || c.top.empty()) return refusal();
  std::string paths;
  for (const auto& listing : needs.listings) {
    std::vector<std::string> args_of = listing;
    auto out = read_out(args_of, std::nullopt);
    // no commit yet: every file of the index is written or staged
    if (!out && listing.front() == "diff-index") out = read_out({"ls-files", "-z", "--full-name"}, std::nullopt);
    if (out) paths += *out;
  }
  if (paths.empty()) return refusal();
  std::vector<std::string> attr{"-C", c.top.string(), "check-attr", "-z", "--stdin"};
  if (needs.cached_attributes) attr.emplace_back("--cached");
  attr.emplace_back("filter");
  const auto answer = read_out(std::move(attr), paths);
  if (!answer) return refusal();
  // "path NUL filter NUL value NUL" each
  const auto fields = nul_fields(*answer);
  for (std::size_t i = 0; i + 2 < fields.size(); i += 3) {
    const std::string driver(fields[i + 2]);
    if (driver == "unspecified" || driver == "unset" || driver == "set") continue;
    named.insert(driver);
    const auto user = c.user_filters.find(driver);
    if (user == c.user_filters.end()) continue;
    // git runs the long-running process when there is one, else clean or smudge
    for (const char* var : {"process", needs.smudge ? "smudge" : "clean"}) {
      const auto it = user->second.find(var);
      if (it != user->second.end()) {
        need(first_word(it->second.second), it->second.first);
        break;
      }
    }
  }
  return refusal();
}

// Whether `args` only reads: a subcommand that writes nothing, or one whose
// options here only list. Anything else counts as a change (the change's
// checks run for it), so that a new command is never taken for a read.
bool is_read(const std::vector<std::string>& args) {
  const std::size_t at = subcommand_at(args);
  if (at >= args.size()) return true;  // "git --version" and the like
  const std::string& command = args[at];
  static const std::set<std::string, std::less<>> reads = {
      "status",    "diff",          "diff-files",   "diff-index", "diff-tree", "log",         "show",
      "rev-parse", "rev-list",      "ls-files",     "ls-tree",    "cat-file",  "merge-base",  "for-each-ref",
      "show-ref",  "check-attr",    "check-ignore", "blame",      "grep",      "describe",    "name-rev",
      "shortlog",  "count-objects", "var",          "version",    "cherry",    "whatchanged", "show-branch"};
  if (reads.contains(command)) return true;
  std::vector<std::string_view> rest(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end());
  auto has = [&](std::initializer_list<std::string_view> names) {
    return std::any_of(rest.begin(), rest.end(),
                       [&](std::string_view a) { return std::find(names.begin(), names.end(), a) != names.end(); });
  };
  const bool positional = std::any_of(rest.begin(), rest.end(), [](std::string_view a) { return !a.starts_with('-'); });
  if (command == "config")
    return has(
        {"--get", "--get-all", "--get-regexp", "--get-urlmatch", "--list", "-l", "--get-color", "--get-colorbool"});
  if (command == "worktree") return !rest.empty() && rest.front() == "list";
  if (command == "stash") return !rest.empty() && (rest.front() == "list" || rest.front() == "show");
  if (command == "branch") return has({"--list", "--show-current"}) || (!positional && !has({"-d", "-D", "-m", "-M"}));
  if (command == "tag") return has({"-l", "--list"});
  if (command == "remote") return rest.empty() || rest.front() == "-v" || rest.front() == "get-url";
  return false;
}

std::string needs_words(const std::vector<ChangeNeedsTrust::Need>& needs) {
  std::string list;
  for (std::size_t i = 0; i < needs.size(); ++i) {
    if (i > 0) list += i + 1 == needs.size() ? " and " : ", ";
    list += fmt::format("{} ({} in your git settings)", needs[i].program, needs[i].setting);
  }
  return fmt::format("This change needs {}, which an untrusted project may not run: trust this project to let {} run.",
                     list, needs.size() == 1 ? "it" : "them");
}

// The trust source and the scopes of this thread.
std::mutex trust_mutex;
TrustSource trust_source;

TrustAnswer trust_of(const fs::path& folder) {
  TrustSource source;
  {
    std::lock_guard lock(trust_mutex);
    source = trust_source;
  }
  if (!source) return {};
  try {
    return source(folder);
  } catch (const std::exception& e) {
    lg().warn("The trust of {} could not be told: {}", folder.string(), e.what());
    return {};
  }
}

struct Scope {
  Reach reach = Reach::project;
  std::map<std::pair<fs::path, bool>, std::shared_ptr<const Repository>> repositories;
};
thread_local std::vector<Scope> scopes;

fs::path key_of(const fs::path& dir) {
  std::error_code ec;
  fs::path key = fs::absolute(dir, ec).lexically_normal();
  if (!ec && !key.has_filename() && key.has_parent_path()) key = key.parent_path();
  return ec ? dir : key;
}

// What every run starts from: this process's environment without git's
// own location variables (the repository is the folder's, or the one
// judged) and without configuration entries of a caller.
process::Environment base_environment() {
  process::Environment env = process::Environment::inherited();
  for (const char* name :
       {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
        "GIT_INDEX_FILE", "GIT_NAMESPACE", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_PREFIX"})
    env.unset(name);
  for (std::size_t i = 0;; ++i) {
    const std::string key = "GIT_CONFIG_KEY_" + std::to_string(i), value = "GIT_CONFIG_VALUE_" + std::to_string(i);
    if (!env.get(key) && !env.get(value)) break;
    env.unset(key);
    env.unset(value);
  }
  // a credential prompt fails instead of waiting for a terminal; no pager
  // (git starts one only on a terminal, which its output never is here)
  env.set("GIT_TERMINAL_PROMPT", "0");
  env.set("GIT_PAGER", "cat");
  return env;
}

void set_entries(process::Environment& env, const std::vector<std::pair<std::string, std::string>>& entries) {
  env.set("GIT_CONFIG_COUNT", std::to_string(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    env.set("GIT_CONFIG_KEY_" + std::to_string(i), entries[i].first);
    env.set("GIT_CONFIG_VALUE_" + std::to_string(i), entries[i].second);
  }
}

process::Command command_of(std::string program, std::vector<std::string> args, const fs::path& cwd,
                            process::Environment env, const RunOptions& options) {
  process::Command cmd{std::move(program), std::move(args)};
  cmd.cwd = cwd;
  cmd.env = std::move(env);
  cmd.time_limit = options.time_limit;
  cmd.capture_limit = options.capture_limit;
  cmd.input = options.input;
  return cmd;
}

// The folders of gh's own files: its settings (and signed-in hosts), state,
// cache and data.
std::vector<fs::path> gh_folders(const process::Environment& env) {
  const std::string home = env.get("HOME").value_or("");
  auto xdg = [&](const char* var, const char* fallback) {
    if (auto v = env.get(var); v && !v->empty()) return fs::path(*v) / "gh";
    return home.empty() ? fs::path() : fs::path(home) / fallback / "gh";
  };
  std::vector<fs::path> out;
  if (auto config = env.get("GH_CONFIG_DIR"); config && !config->empty())
    out.emplace_back(*config);
  else
    out.push_back(xdg("XDG_CONFIG_HOME", ".config"));
  out.push_back(xdg("XDG_STATE_HOME", ".local/state"));
  out.push_back(xdg("XDG_CACHE_HOME", ".cache"));
  out.push_back(xdg("XDG_DATA_HOME", ".local/share"));
  return out;
}

// Where private temporary folders are made: TMPDIR, or /tmp.
fs::path temporary_base() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && *base != '\0' ? fs::path(base) : fs::path("/tmp");
}

// An index file of one run's own, alone in a folder (0700) made for it
// beneath `base`; the folder goes with it, with whatever git wrote beside
// the file (its lock, a refreshed index).
class RunIndex {
 public:
  RunIndex(const fs::path& base, std::string_view bytes) {
    std::string pattern = (base / "index-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw process::Error(
          fmt::format("cannot make a folder for a run's own index in {}: {}", base.string(), std::strerror(errno)));
    folder_ = pattern;
    try {
      files::write_atomic(file(), bytes, 0600, files::Durability::process);
    } catch (const std::exception& e) {
      remove();
      throw process::Error(fmt::format("cannot write a run's own index: {}", e.what()));
    }
  }
  ~RunIndex() { remove(); }
  RunIndex(const RunIndex&) = delete;
  RunIndex& operator=(const RunIndex&) = delete;
  fs::path file() const { return folder_ / "index"; }

 private:
  void remove() {
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
    folder_.clear();
  }
  fs::path folder_;
};

}  // namespace

// What an untrusted repository keeps for its runs.
struct Repository::State {
  std::shared_ptr<const Configured> configured;
  // git's location variables set to the places judged
  process::Environment pinned;
  // the files the user's settings and the project's name, held for reads
  std::vector<std::shared_ptr<const process::HeldPlace>> reads;
  // the private temporary folder, made at the first run
  std::once_flag temp_once;
  fs::path temp;
  std::shared_ptr<const process::HeldPlace> temp_held;

  ~State() {
    if (temp.empty()) return;
    std::error_code ec;
    fs::remove_all(temp, ec);
  }

  // The private temporary folder of this repository's runs (0700).
  const std::shared_ptr<const process::HeldPlace>& temporary() {
    std::call_once(temp_once, [this] {
      std::string pattern = (temporary_base() / "corvanta-git-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) return;
      temp = pattern;
      temp_held = process::HeldPlace::open_exact(temp);
    });
    return temp_held;
  }
};

Repository::~Repository() = default;

struct RepositoryAccess {
  static std::shared_ptr<const Repository> open(const fs::path& folder, Reach reach, bool ask_trust) {
    auto made = std::shared_ptr<Repository>(new Repository());
    Repository& r = *made;
    std::error_code ec;
    r.folder_ = folder.empty() ? folder : fs::absolute(folder, ec).lexically_normal();
    r.reach_ = reach;
    const TrustAnswer trust = ask_trust ? trust_of(r.folder_) : TrustAnswer{};
    r.trusted_ = trust.trusted.value_or(false);
    if (r.trusted_) {
      // plain git finds its repository itself
      r.place_.found = !folder.empty();
      return made;
    }
    r.place_ = judge_place(r.folder_, reach, trust.project);
    auto state = std::make_shared<Repository::State>();
    state->pinned = base_environment();
    if (r.place_.found) {
      state->pinned.set("GIT_DIR", r.place_.git_dir.string());
      state->pinned.set("GIT_COMMON_DIR", r.place_.common_dir.string());
      if (!r.place_.work_tree.empty()) state->pinned.set("GIT_WORK_TREE", r.place_.work_tree.string());
    }
    // a narrow road that leads out runs nothing: its settings are not read
    if (!(reach == Reach::project && r.place_.leads_out) && !r.folder_.empty()) {
      // a submodule leading beyond the judged places is named; only the
      // window reads what it leads to
      detail::Within places{{r.place_.boundary, r.place_.git_dir, r.place_.common_dir}, reach == Reach::window};
      state->configured = detail::settings_of(r.folder_, state->pinned, places);
      for (const fs::path& file : state->configured->user_files)
        if (auto held = process::HeldPlace::open(file)) state->reads.push_back(std::move(held));
      // the files the project's own settings name to be read, outside it,
      // lead out; the window reads them
      auto inside = [&](const fs::path& file) {
        for (const fs::path& root : {r.place_.boundary, r.place_.git_dir, r.place_.common_dir})
          if (!root.empty() && resolves_below(root, file)) return true;
        return false;
      };
      for (const fs::path& file : state->configured->project_files) {
        std::error_code e2;
        if (!fs::exists(file, e2)) continue;
        if (!inside(file)) {
          r.place_.outside.push_back(fmt::format("its git settings name a file outside the project: {}", file.string()));
          if (reach == Reach::window)
            if (auto held = process::HeldPlace::open(file)) state->reads.push_back(std::move(held));
        }
      }
      if (!r.place_.outside.empty()) r.place_.leads_out = r.place_.outside.front();
    }
    r.state_ = std::move(state);
    return made;
  }

  // The command of an untrusted run of `program` ("git" or "gh"): the
  // places pinned, the settings neutralised, the change's checks made, the
  // hold set.
  // `own`: a read of the runner's own (the change's checks), neutralised
  // whatever the tests ask.
  static process::Command untrusted(const Repository& r, const std::string& program, std::vector<std::string> args,
                                    const RunOptions& options, bool own = false) {
    const bool gh = program == "gh";
    // gh pushes, and writes settings of its own: a change, whatever it is asked
    const bool reads = !gh && is_read(args);
    if (auto why = reads ? r.read_refusal() : r.change_refusal()) throw process::Error(*why);
    // only the kernel keeps gh's gits from the repository's settings
    if (gh && !holding() && !r.folder_.empty())
      throw process::Error(fmt::format(
          "gh may not run in {}: this system cannot keep the gits it starts from changing an untrusted project's git "
          "settings. Trust the project to run gh there",
          r.folder_.string()));
    // where the kernel cannot hold the run, what was judged must still be
    // so: the repository is judged again, and refused when it now leads out
    if (!holding() && r.place_.found) {
      const RepositoryPlace now = judge_place(r.folder_, r.reach_, r.place_.boundary);
      if (now.git_dir != r.place_.git_dir || now.common_dir != r.place_.common_dir ||
          (now.leads_out && (!reads || r.reach_ == Reach::project)))
        throw process::Error(fmt::format("the repository of {} changed since it was judged{}", r.folder_.string(),
                                         now.leads_out ? ": " + *now.leads_out : std::string()));
    }
    const auto& state = *r.state_;
    const Configured empty;
    const Configured& c = state.configured ? *state.configured : empty;
    process::Environment env = state.pinned;
    if (reads) env.set("GIT_OPTIONAL_LOCKS", "0");
    if (options.literal_pathspecs) env.set("GIT_LITERAL_PATHSPECS", "1");
    const bool neutralise = own || detail::neutralising();
    if (neutralise) {
      // no editor opens: every message is given (":" is git's own word for
      // no editor, which starts nothing), and one asked for keeps the text
      env.set("GIT_EDITOR", ":");
      env.set("GIT_SEQUENCE_EDITOR", ":");
      env.set("GIT_MERGE_AUTOEDIT", "no");
      // no fetch, lazy fetch of a partial clone, or push reaches any
      // transport: the empty list overrides every protocol.*.allow
      env.set("GIT_ALLOW_PROTOCOL", "");
    }
    // settings not read whole may name anything: only a child that can
    // execute nothing but git's own programs may run then
    if (!r.folder_.empty() && !c.read && !process::exec_restriction_available())
      throw process::Error(fmt::format(
          "the git settings of {} could not be read whole, and this system cannot hold git to its own programs: "
          "trust the project to run git there",
          r.folder_.string()));
    // a change the user's git would do with one of the user's own programs
    // is not done otherwise: refused before anything is written
    std::set<std::string> named;
    if (!reads && !gh && !r.folder_.empty()) {
      const Reader read_out = [&r](std::vector<std::string> a, std::optional<std::string> input) {
        return r.own_read(std::move(a), std::move(input));
      };
      if (auto refusal = change_refusal(args, c, env, read_out, named)) throw std::move(*refusal);
    }
    set_entries(env, neutralise ? detail::overrides_of(c, named) : std::vector<std::pair<std::string, std::string>>{});
    if (gh) {
      if (options.github_tokens) {
        env.pass("GH_TOKEN");
        env.pass("GITHUB_TOKEN");
      }
    } else if (neutralise) {
      args = guarded_args(std::move(args));
    }
    process::Command cmd = command_of(program, std::move(args), r.folder_, env, options);
    // an untrusted run executes git's own programs and nothing else,
    // whatever any settings name (gh: gh itself, and the gits it starts)
    cmd.exec_only = detail::git_programs(env);
    if (gh)
      for (auto& file : detail::program_files("gh", env)) cmd.exec_only->push_back(std::move(file));
    if (holding()) cmd.file_hold = hold_of(r, env, gh);
    return cmd;
  }

  // gh's hold in the work tree: its files may change, its git data only
  // beneath refs, logs and objects (a push moves the remote's refs), never
  // the settings nor the index, HEAD or anything else the git dir holds
  // itself. The kernel's rules reach all beneath a folder, so the folders on
  // the way to git's data are read, and every other entry beside them held
  // to change, links passed by (what they lead to is no part of the tree).
  static void tree_without_git_data(int dir_fd, const fs::path& path, const std::vector<fs::path>& data, int depth,
                                    process::FileHold& hold) {
    const int listed = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    DIR* dir = ::fdopendir(listed);
    if (dir == nullptr) {
      ::close(listed);
      return;
    }
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == ".." || name == ".git") continue;
      const fs::path full = path / std::string(name);
      bool is_data = false, holds_data = false;
      for (const fs::path& d : data) {
        const fs::path below = d.lexically_relative(full);
        is_data = is_data || below == ".";
        holds_data = holds_data || (!below.empty() && below != "." && *below.begin() != "..");
      }
      if (is_data) continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
      const int fd = ::openat(::dirfd(dir), e->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      if (holds_data && S_ISDIR(st.st_mode)) {
        if (depth < 16) {
          if (auto held = process::HeldPlace::of_descriptor(fd, full)) hold.reads.push_back(std::move(held));
          tree_without_git_data(fd, full, data, depth + 1, hold);
        }
      } else if (auto held = process::HeldPlace::of_descriptor(fd, full)) {
        hold.changes.push_back(std::move(held));
      }
      ::close(fd);
    }
    ::closedir(dir);
  }

  static process::FileHold hold_of(const Repository& r, const process::Environment& env, bool gh) {
    auto& state = *r.state_;
    process::FileHold hold = detail::system_hold();
    if (!gh) {
      if (r.place_.tree) hold.changes.push_back(r.place_.tree);
      hold.changes.insert(hold.changes.end(), r.place_.data.begin(), r.place_.data.end());
    } else {
      if (r.place_.tree) {
        hold.reads.push_back(r.place_.tree);
        std::vector<fs::path> data;
        for (const auto& d : r.place_.data) data.push_back(d->path());
        tree_without_git_data(r.place_.tree->fd(), r.place_.tree->path(), data, 0, hold);
      }
      hold.reads.insert(hold.reads.end(), r.place_.data.begin(), r.place_.data.end());
      for (std::size_t i = 0; i < r.place_.data.size() && i < 2; ++i)
        for (const char* sub : {"refs", "logs", "objects"}) {
          const int fd = ::openat(r.place_.data[i]->fd(), sub, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
          if (fd < 0) continue;
          if (auto held = process::HeldPlace::of_descriptor(fd, r.place_.data[i]->path() / sub))
            hold.changes.push_back(std::move(held));
          ::close(fd);
        }
    }
    if (const auto& temp = state.temporary()) hold.changes.push_back(temp);
    hold.reads.insert(hold.reads.end(), state.reads.begin(), state.reads.end());
    if (gh) {
      for (const fs::path& folder : gh_folders(env))
        if (auto held = folder.empty() ? nullptr : process::HeldPlace::open(folder)) hold.changes.push_back(held);
      // the resolver's settings where /etc links them (systemd-resolved)
      std::error_code ec;
      if (const fs::path resolver = fs::canonical("/etc/resolv.conf", ec); !ec)
        if (auto held = process::HeldPlace::open(resolver)) hold.reads.push_back(std::move(held));
    }
    return hold;
  }

  static std::vector<std::pair<std::string, std::string>> overrides(const fs::path& folder,
                                                                    const std::vector<std::string>& args) {
    auto repo = open(folder, Reach::window, false);
    if (!repo->state_ || !repo->state_->configured) return {};
    std::set<std::string> named;
    const Reader read_out = [&repo](std::vector<std::string> a, std::optional<std::string> input) {
      return repo->own_read(std::move(a), std::move(input));
    };
    if (!is_read(args)) (void)change_refusal(args, *repo->state_->configured, repo->state_->pinned, read_out, named);
    return detail::overrides_of(*repo->state_->configured, named);
  }

  static process::Result run(const Repository& r, const std::string& program, std::vector<std::string> args,
                             const RunOptions& options, bool own = false,
                             std::optional<std::string_view> index = std::nullopt) {
    // an empty folder would run git in the daemon's own working folder
    if (r.folder_.empty()) throw process::Error("working folder not found: (empty path)");
    process::Command cmd;
    if (r.trusted_) {
      process::Environment env = process::Environment::inherited();
      env.set("GIT_TERMINAL_PROMPT", "0");
      env.set("GIT_PAGER", "cat");
      // no editor opens: every message is given
      env.set("GIT_EDITOR", ":");
      env.set("GIT_SEQUENCE_EDITOR", ":");
      env.set("GIT_MERGE_AUTOEDIT", "no");
      if (program == "git" && is_read(args)) env.set("GIT_OPTIONAL_LOCKS", "0");
      if (options.literal_pathspecs) env.set("GIT_LITERAL_PATHSPECS", "1");
      if (program == "gh" && options.github_tokens) {
        env.pass("GH_TOKEN");
        env.pass("GITHUB_TOKEN");
      }
      cmd = command_of(program, std::move(args), r.folder_, std::move(env), options);
    } else {
      cmd = untrusted(r, program, std::move(args), options, own);
    }
    if (const auto& temp = r.state_ ? r.state_->temp : fs::path(); !temp.empty()) cmd.env.set("TMPDIR", temp.string());
    // an untrusted run's own index lies beneath the private temporary
    // folder, which its hold lets it read
    std::optional<RunIndex> own_index;
    if (index && program == "git") {
      if (r.state_ && !r.state_->temporary())
        throw process::Error(fmt::format("no private temporary folder for a run's own index in {}", r.folder_.string()));
      own_index.emplace(r.state_ ? r.state_->temp : temporary_base(), *index);
      cmd.env.set("GIT_INDEX_FILE", own_index->file().string());
    }
    process::Result result = detail::Launch::run(std::move(cmd), options.stop);
    if (!r.trusted_ && program == "gh" && !result.status.success() && !result.timed_out)
      result.err +=
          "\n(this project is not trusted: gh and the gits it starts here may read its git settings, not "
          "change them)";
    return result;
  }
};

std::shared_ptr<const Repository> Repository::open(const fs::path& folder) {
  const fs::path key = key_of(folder);
  if (!scopes.empty()) {
    auto& kept = scopes.back().repositories;
    if (auto found = kept.find({key, true}); found != kept.end()) return found->second;
    auto made = RepositoryAccess::open(folder, scopes.back().reach, true);
    return kept.emplace(std::pair{key, true}, std::move(made)).first->second;
  }
  return RepositoryAccess::open(folder, Reach::project, true);
}

std::shared_ptr<const Repository> Repository::judge(const fs::path& folder) {
  const fs::path key = key_of(folder);
  if (!scopes.empty()) {
    auto& scope = scopes.back();
    auto& kept = scope.repositories;
    if (auto found = kept.find({key, false}); found != kept.end()) return found->second;
    // this request's own opening of an untrusted one is this judgement
    if (auto opened = kept.find({key, true}); opened != kept.end() && !opened->second->trusted()) return opened->second;
    auto made = RepositoryAccess::open(folder, scope.reach, false);
    return kept.emplace(std::pair{key, false}, std::move(made)).first->second;
  }
  return RepositoryAccess::open(folder, Reach::project, false);
}

std::optional<std::string> Repository::read_refusal() const {
  if (trusted_ || !place_.leads_out || reach_ == Reach::window) return std::nullopt;
  return fmt::format(
      "Refusing to read the repository of {}: {}. Only the window may read it until the project is trusted",
      folder_.string(), *place_.leads_out);
}

std::optional<std::string> Repository::change_refusal() const {
  if (trusted_ || !place_.leads_out) return std::nullopt;
  return fmt::format(
      "Refusing to change the repository of {}: {}. Trust the project in its settings to let its git settings apply",
      folder_.string(), *place_.leads_out);
}

process::Result Repository::git(std::vector<std::string> args, const RunOptions& options) const {
  return RepositoryAccess::run(*this, "git", std::move(args), options);
}

process::Result Repository::git_over_index(std::vector<std::string> args, std::string_view index,
                                           const RunOptions& options) const {
  return RepositoryAccess::run(*this, "git", std::move(args), options, false, index);
}

process::Result Repository::gh(std::vector<std::string> args, const RunOptions& options) const {
  return RepositoryAccess::run(*this, "gh", std::move(args), options);
}

std::optional<std::string> Repository::own_read(std::vector<std::string> args, std::optional<std::string> input) const {
  RunOptions options;
  options.time_limit = std::chrono::seconds(60);
  options.capture_limit = 256 * 1024 * 1024;
  options.input = std::move(input);
  options.literal_pathspecs = true;
  try {
    auto r = RepositoryAccess::run(*this, "git", std::move(args), options, true);
    if (!r.status.success() || r.timed_out || r.out_bytes > r.out.size()) return std::nullopt;
    return std::move(r.out);
  } catch (const process::Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> Repository::refusal_of(std::vector<std::string> args, const RunOptions& options) const {
  if (trusted_ || folder_.empty() || is_read(args)) return std::nullopt;
  if (auto why = change_refusal()) return why;
  try {
    (void)RepositoryAccess::untrusted(*this, "git", std::move(args), options);
  } catch (const ChangeNeedsTrust& e) {
    return e.what();
  } catch (const process::Error&) {
    // the run itself says so
  }
  return std::nullopt;
}

std::optional<std::string> Repository::refusal_of_all(std::vector<std::vector<std::string>> changes,
                                                      const RunOptions& options) const {
  if (trusted_ || folder_.empty()) return std::nullopt;
  if (auto why = change_refusal()) return why;
  std::vector<ChangeNeedsTrust::Need> needs;
  for (auto& args : changes) {
    if (is_read(args)) continue;
    try {
      (void)RepositoryAccess::untrusted(*this, "git", std::move(args), options);
    } catch (const ChangeNeedsTrust& e) {
      for (const auto& n : e.needs())
        if (std::none_of(needs.begin(), needs.end(),
                         [&](const auto& m) { return m.program == n.program && m.setting == n.setting; }))
          needs.push_back(n);
    } catch (const process::Error&) {
      // the run itself says so
    }
  }
  if (needs.empty()) return std::nullopt;
  return ChangeNeedsTrust(std::move(needs)).what();
}

RunSettings Repository::settings() const {
  if (state_ && state_->configured) return state_->configured->settings;
  // refused to this reach: what it leads to is not read
  if (!trusted_) return {};
  // trusted: the settings as git reads them there, pinned to nothing
  // (plain git finds its repository itself)
  return detail::settings_of(folder_, base_environment())->settings;
}

bool Repository::attributes_may_apply(const std::vector<std::string>& paths) const {
  if (trusted_ || !state_ || !state_->configured || !state_->configured->read || !place_.found ||
      place_.work_tree.empty())
    return true;
  const Configured& c = *state_->configured;
  if (c.attributes_elsewhere || state_->pinned.get("GIT_ATTR_SOURCE")) return true;
  // there, or not known to be absent
  auto there = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
  };
  for (const fs::path& file : c.attributes_files)
    if (there(file.is_relative() ? place_.work_tree / file : file)) return true;
  for (const fs::path& file : detail::system_attributes())
    if (there(file)) return true;
  for (const fs::path& dir : {place_.common_dir, place_.git_dir})
    if (there(dir / "info" / "attributes")) return true;
  // git reads a .gitattributes from the index where the work tree has none
  const fs::path index = place_.git_dir / "index";
  if (there(index)) {
    const auto facts = detail::index_facts(index);
    if (!facts || facts->folders || !facts->attributes.empty()) return true;
  }
  std::set<fs::path> folders{fs::path()};
  for (const std::string& path : paths) {
    const fs::path p{path};
    if (p.is_absolute()) return true;
    fs::path at;
    for (auto part = p.begin(); part != p.end(); ++part) {
      if (std::next(part) == p.end()) break;  // the file itself
      if (*part == "..") return true;
      if (part->empty() || *part == ".") continue;
      at /= *part;
      folders.insert(at);
    }
  }
  for (const fs::path& folder : folders)
    if (there(place_.work_tree / folder / ".gitattributes")) return true;
  return false;
}

class PlaceScope::Copy {
 public:
  explicit Copy(Scope s) : scope(std::move(s)) {}
  Scope scope;
};

PlaceScope::PlaceScope(Reach reach) { scopes.push_back(Scope{reach, {}}); }

std::shared_ptr<const PlaceScope::Copy> PlaceScope::copy() {
  return scopes.empty() ? nullptr : std::make_shared<const Copy>(scopes.back());
}

PlaceScope::PlaceScope(const std::shared_ptr<const Copy>& from) : opened_(from != nullptr) {
  if (from) scopes.push_back(from->scope);
}

PlaceScope::~PlaceScope() {
  if (opened_) scopes.pop_back();
}

void set_trust_source(TrustSource source) {
  std::lock_guard lock(trust_mutex);
  trust_source = std::move(source);
}

ChangeNeedsTrust::ChangeNeedsTrust(std::vector<Need> needs)
    : process::Error(needs_words(needs)), needs_(std::move(needs)) {}

ChangeNeedsTrust::ChangeNeedsTrust(std::string program, std::string setting)
    : ChangeNeedsTrust(std::vector<Need>{{std::move(program), std::move(setting)}}) {}

namespace {

// A run of git in no project's repository, held to reading the system and
// the user's settings and to changing only `changes`.
process::Command outside_any(std::vector<std::string> args, const fs::path& cwd, process::Environment env,
                             const RunOptions& options, std::vector<std::shared_ptr<const process::HeldPlace>> changes) {
  env.set("GIT_OPTIONAL_LOCKS", "0");
  set_entries(env, {{"core.fsmonitor", "false"}, {"core.hooksPath", "/dev/null"}});
  process::Command cmd = command_of("git", std::move(args), cwd, env, options);
  cmd.exec_only = detail::git_programs(env);
  if (holding()) {
    process::FileHold hold = detail::system_hold();
    for (const fs::path& file : detail::user_files(env))
      if (auto held = process::HeldPlace::open(file)) hold.reads.push_back(std::move(held));
    hold.changes.insert(hold.changes.end(), changes.begin(), changes.end());
    cmd.file_hold = std::move(hold);
  }
  return cmd;
}

}  // namespace

process::Result init_repository(const fs::path& folder, std::vector<std::string> options, const RunOptions& run) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  auto held = process::HeldPlace::open(folder);
  if (!held || !held->is_folder()) throw process::Error(fmt::format("working folder not found: {}", folder.string()));
  options.insert(options.begin(), "init");
  return detail::Launch::run(outside_any(std::move(options), folder, base_environment(), run, {held}), run.stop);
}

process::Result clone(const std::string& url, const fs::path& into, std::vector<std::string> options,
                      const RunOptions& run) {
  process::Environment env = base_environment();
  // never wait for a person: no password window, ssh in batch mode
  env.unset("GIT_ASKPASS");
  env.unset("SSH_ASKPASS");
  if (!env.get("GIT_SSH_COMMAND")) env.set("GIT_SSH_COMMAND", "ssh -o BatchMode=yes");
  set_entries(env, {{"core.fsmonitor", "false"}, {"protocol.ext.allow", "never"}});
  std::vector<std::string> args{"clone"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"--", url, into.string()});
  return detail::Launch::run(command_of("git", std::move(args), {}, std::move(env), run), run.stop);
}

process::Result user_git(std::vector<std::string> args, const RunOptions& run) {
  process::Environment env = base_environment();
  // in no repository: not the one the daemon happens to stand in
  env.set("GIT_CEILING_DIRECTORIES", "/");
  env.set("GIT_DIR", "/nonexistent");
  return detail::Launch::run(outside_any(std::move(args), "/", std::move(env), run, {}), run.stop);
}

process::Result user_gh(std::vector<std::string> args, const RunOptions& run) {
  process::Environment env = base_environment();
  env.set("GIT_CEILING_DIRECTORIES", "/");
  if (run.github_tokens) {
    env.pass("GH_TOKEN");
    env.pass("GITHUB_TOKEN");
  }
  return detail::Launch::run(command_of("gh", std::move(args), "/", std::move(env), run), run.stop);
}

OwnStore::OwnStore(fs::path folder, std::shared_ptr<const process::HeldPlace> held, std::string name, std::string email)
    : folder_(std::move(folder)), held_(std::move(held)), name_(std::move(name)), email_(std::move(email)) {}

std::optional<std::string> OwnStore::leads_out() const {
  // held by the kernel, what was judged once holds for every run: a link
  // planted later leads where the run may not go; unheld, every run is
  // judged before it starts
  if (holding() && judged_) return *judged_;
  auto found = judged();
  judged_ = found;
  return found;
}

std::optional<std::string> OwnStore::judged() const {
  std::error_code ec;
  const fs::path dot = folder_ / ".git";
  const auto type = fs::symlink_status(dot, ec).type();
  if (type == fs::file_type::not_found) return std::nullopt;  // made by the first checkpoint
  if (type != fs::file_type::directory) return std::string("its .git is not a folder");
  const RepositoryPlace place = judge_place(folder_, Reach::project, folder_);
  if (place.leads_out) return place.leads_out;
  // a .git git takes for no repository at all (an init a kill cut short)
  if (!place.found) return std::string("git finds no repository in its .git");
  if (place.git_dir != fs::weakly_canonical(dot, ec))
    return fmt::format("git finds another repository for it: {}", place.git_dir.string());
  return std::nullopt;
}

namespace {

// The daemon's own store: none of the user's or the system's settings, its
// own identity, nothing it could run.
process::Environment store_environment(const fs::path& folder, const std::string& name, const std::string& email) {
  process::Environment env = base_environment();
  env.set("GIT_CONFIG_NOSYSTEM", "1");
  env.set("GIT_CONFIG_GLOBAL", "/dev/null");
  env.set("GIT_DIR", (folder / ".git").string());
  // its data is all its own: no commondir sends git to another repository's
  env.set("GIT_COMMON_DIR", (folder / ".git").string());
  env.set("GIT_WORK_TREE", folder.string());
  env.set("GIT_AUTHOR_NAME", name);
  env.set("GIT_AUTHOR_EMAIL", email);
  env.set("GIT_COMMITTER_NAME", name);
  env.set("GIT_COMMITTER_EMAIL", email);
  env.set("GIT_EDITOR", ":");
  env.set("GIT_ALLOW_PROTOCOL", "");
  env.set("GIT_LITERAL_PATHSPECS", "1");
  // git makes every file of the store 0600 (objects 0400) and every folder
  // 0700, whatever the mask: the store holds copies of private files
  set_entries(env, {{"core.fsmonitor", "false"},
                    {"core.hooksPath", "/dev/null"},
                    {"core.sharedRepository", "0600"},
                    {"commit.gpgSign", "false"},
                    {"tag.gpgSign", "false"},
                    {"core.autocrlf", "false"},
                    {"gc.auto", "0"},
                    {"maintenance.auto", "false"}});
  return env;
}

}  // namespace

process::Result OwnStore::git(std::vector<std::string> args, const RunOptions& options, const fs::path& index) const {
  if (auto why = leads_out()) throw process::Error(fmt::format("the store leads out: {}", *why));
  process::Environment env = store_environment(folder_, name_, email_);
  if (!index.empty()) env.set("GIT_INDEX_FILE", index.string());
  process::Command cmd = command_of("git", std::move(args), folder_, std::move(env), options);
  cmd.exec_only = detail::git_programs(cmd.env);
  if (holding()) {
    process::FileHold hold = detail::system_hold();
    hold.changes.push_back(held_);
    cmd.file_hold = std::move(hold);
  }
  return detail::Launch::run(std::move(cmd), options.stop);
}

process::Result OwnStore::init(std::vector<std::string> options) const {
  if (auto why = leads_out()) throw process::Error(fmt::format("the store leads out: {}", *why));
  judged_.reset();
  // plain init in the folder itself: git's location variables would write
  // the absolute work-tree path into the store's configuration
  process::Environment env = store_environment(folder_, name_, email_);
  for (const char* name : {"GIT_DIR", "GIT_COMMON_DIR", "GIT_WORK_TREE"}) env.unset(name);
  options.insert(options.begin(), "init");
  process::Command cmd = command_of("git", std::move(options), folder_, std::move(env), {});
  cmd.time_limit = std::chrono::seconds(60);
  cmd.exec_only = detail::git_programs(cmd.env);
  if (holding()) {
    process::FileHold hold = detail::system_hold();
    hold.changes.push_back(held_);
    cmd.file_hold = std::move(hold);
  }
  return detail::Launch::run(std::move(cmd));
}

bool exec_restricted() { return process::exec_restriction_available(); }

bool file_held() { return holding(); }

namespace testing {
void set_settings_neutralising(bool on) { detail::set_neutralising(on); }
void set_file_hold(bool on) { hold_on.store(on); }
std::vector<std::pair<std::string, std::string>> overrides(const fs::path& folder, const std::vector<std::string>& args) {
  return RepositoryAccess::overrides(folder, args);
}
}  // namespace testing

}  // namespace corvanta::git_runner
