#include "handlers/git/trust.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>

#include "corvanta/agent/autopilot_git/autopilot_git.h"
#include "corvanta/log/log.h"
#include "corvanta/process/command.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/text/lines.h"
#include "corvanta/text/utf8.h"
#include "handlers/git/git.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::git {
namespace fs = std::filesystem;
namespace ag = agent::autopilot_git;
namespace pr = project_registry;
using protocol::ResponseKind;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::git"); }

std::optional<std::string> read_git(const fs::path& dir, std::vector<std::string> args,
                                    git_runner::GitUse use = git_runner::GitUse::read) {
  process::Command cmd = git_runner::git_command(dir, std::move(args), use);
  cmd.time_limit = std::chrono::seconds(20);
  cmd.capture_limit = 4 * 1024 * 1024;
  try {
    auto r = process::run(cmd);
    if (!r.status.success() || r.timed_out) return std::nullopt;
    return std::move(r.out);
  } catch (const process::Error&) {
    return std::nullopt;
  }
}

std::string first_line(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const auto ca = fs::weakly_canonical(a, ea);
  const auto cb = fs::weakly_canonical(b, eb);
  return !ea && !eb && ca == cb;
}

// Whether `folder` is `project` or holds it.
bool holds(const fs::path& folder, const fs::path& project) {
  return same_folder(folder, project) || ag::resolves_below(folder, project);
}

// A value as the question shows it: one line, bounded.
std::string shown(std::string_view value) {
  std::string out = text::utf8_lossy(value);
  for (char& c : out)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  if (out.size() > 200) out = out.substr(0, 200) + "...";
  return out;
}

bool reads_false(std::string_view value) {
  std::string v(value);
  for (char& c : v) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return v.empty() || v == "false" || v == "no" || v == "off" || v == "0";
}

// Whether the setting, as it is set, has git run a program on a change: a
// hooks folder, an ssh command, a signing program or signing turned on, a
// filter or merge driver that names a command.
bool runs_something(const git_runner::RunSetting& s) {
  const std::string_view key = s.key;
  const std::string_view value = s.value ? std::string_view(*s.value) : std::string_view{};
  const auto dot = key.rfind('.');
  const std::string_view var = dot == std::string_view::npos ? key : key.substr(dot + 1);
  if (key == "core.hookspath" || key == "core.sshcommand") return true;
  // a key alone reads as true
  if (key == "commit.gpgsign" || key == "tag.gpgsign") return !s.value || !reads_false(value);
  if (key.starts_with("gpg.")) return var == "program" || key == "gpg.ssh.defaultkeycommand";
  if (key.starts_with("filter.")) return (var == "clean" || var == "smudge" || var == "process") && !value.empty();
  if (key.starts_with("merge.")) return var == "driver" && !value.empty();
  return false;
}

}  // namespace

std::optional<std::string> leads_outside(const fs::path& project) {
  // no folder: git would run in the daemon's own working folder
  if (project.empty()) return std::nullopt;
  const fs::path dot = project / ".git";
  std::error_code ec;
  const auto st = fs::symlink_status(dot, ec);
  if (!ec && fs::is_symlink(st)) {
    const fs::path target = fs::weakly_canonical(dot, ec);
    if (ec || !ag::resolves_below(project, target))
      return fmt::format(".git is a link that leads outside the project: {}", ec ? dot.string() : target.string());
  } else if (!ec && fs::is_regular_file(st)) {
    std::string line = first_line(dot);
    if (!line.starts_with("gitdir:")) return fmt::format(".git is a file that names no repository");
    std::string_view named = std::string_view(line).substr(7);
    while (!named.empty() && named.front() == ' ') named.remove_prefix(1);
    fs::path target{std::string(named)};
    if (target.is_relative()) target = project / target;
    target = fs::weakly_canonical(target, ec);
    if (ec) return fmt::format(".git is a file that leads outside the project: {}", std::string(named));
    if (!ag::resolves_below(project, target)) {
      // git's own linked worktree: its entry in the repository names this
      // .git back; a submodule: its repository names this folder as its
      // work tree. Anything else is another repository.
      bool named_back = false;
      if (target.parent_path().filename() == "worktrees") {
        const std::string back = first_line(target / "gitdir");
        named_back = !back.empty() && same_folder(fs::path(back), dot);
      } else if (auto tree = read_git(project, {"--git-dir=" + target.string(), "config", "--get", "core.worktree"})) {
        while (!tree->empty() && (tree->back() == '\n' || tree->back() == '\r')) tree->pop_back();
        fs::path t{*tree};
        if (t.is_relative()) t = target / t;
        named_back = same_folder(t, project);
      }
      if (!named_back) return fmt::format(".git is a file that leads outside the project: {}", target.string());
    }
  }
  // core.worktree can send git to another folder's files as well
  if (auto top = read_git(project, {"rev-parse", "--path-format=absolute", "--show-toplevel"})) {
    while (!top->empty() && (top->back() == '\n' || top->back() == '\r')) top->pop_back();
    if (!top->empty() && !holds(fs::path(*top), project))
      return fmt::format("its git work tree lies outside the project: {}", *top);
  }
  return std::nullopt;
}

std::vector<std::string> named_commands(const fs::path& project) {
  std::vector<std::string> out;
  if (project.empty()) return out;
  if (auto outside = leads_outside(project)) out.push_back(*outside);
  std::optional<std::string> hooks_path;
  // the settings the runner turns off in a project not trusted, read by
  // the runner itself: its own and its submodules' (the user's own global
  // settings are not the project's to name)
  for (const git_runner::RunSetting& s : git_runner::run_settings(project).settings) {
    if (s.scope != "local" && s.scope != "worktree") continue;
    if (!runs_something(s)) continue;
    const std::string value = s.value.value_or("true");
    if (s.key == "core.hookspath" && s.submodule.empty()) hooks_path = value;
    const std::string where = s.submodule.empty() ? std::string() : "submodule " + shown(s.submodule.string()) + ": ";
    out.push_back(fmt::format("{}{} = {}", where, shown(s.key), shown(value)));
  }
  fs::path hooks;
  if (hooks_path && !hooks_path->empty()) {
    hooks = *hooks_path;
    if (hooks.is_relative()) hooks = project / hooks;
  } else if (auto p = read_git(project, {"rev-parse", "--path-format=absolute", "--git-path", "hooks"},
                               // where the repository's own hooks are:
                               // the reading runs would answer /dev/null
                               git_runner::GitUse::trusted_change)) {
    while (!p->empty() && (p->back() == '\n' || p->back() == '\r')) p->pop_back();
    hooks = *p;
  }
  if (!hooks.empty()) {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(hooks, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.ends_with(".sample")) continue;
      struct stat st {};
      if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) out.push_back("hook " + shown(n));
  }
  return out;
}

std::optional<bool> stored_trust(DaemonState* state, const fs::path& project) {
  if (state == nullptr || !state->project_registry) return std::nullopt;
  const auto registry = state->project_registry->read();
  for (const auto& [id, p] : registry->projects)
    if (pr::same_path(p.path, project.string()) || same_folder(p.path, project)) return p.git_trusted;
  return std::nullopt;
}

ChangeRun change_run(const GitContext& ctx, const fs::path& project) {
  ChangeRun run;
  if (stored_trust(ctx.state, project).value_or(false)) {
    run.use = git_runner::GitUse::trusted_change;
    return run;
  }
  const auto named = named_commands(project);
  run.hooks_off = !named.empty();
  if (auto outside = leads_outside(project))
    run.refusal = fmt::format(
        "Refusing to change the repository of {}: {}. Trust the project in its settings to let its git settings "
        "apply",
        project.string(), *outside);
  return run;
}

protocol::WsResponse handle_get_project_trust(DaemonState& state, const protocol::ProjectPathData& data) {
  if (data.project_path.empty()) return protocol::error_response(400, "No project folder was named", true);
  return protocol::WsResponse{
      {ResponseKind::ProjectTrust, protocol::ProjectTrustData{data.project_path, named_commands(data.project_path),
                                                              stored_trust(&state, data.project_path)}}};
}

protocol::WsResponse handle_set_project_trust(DaemonState& state, const protocol::SetProjectTrustData& data) {
  if (data.project_path.empty()) return protocol::error_response(400, "No project folder was named", true);
  if (!state.project_registry) return protocol::error_response(500, "the project registry is not loaded", true);
  {
    auto registry = state.project_registry->write();
    pr::ProjectMetadata* found = nullptr;
    for (auto& [id, p] : registry->projects)
      if (pr::same_path(p.path, data.project_path) || same_folder(p.path, data.project_path)) found = &p;
    if (found == nullptr)
      return protocol::error_response(404, fmt::format("Project {} not found", data.project_path), true);
    found->git_trusted = data.trusted;
    try {
      pr::save_project_registry(*registry);
    } catch (const std::exception& e) {
      const auto* error = dynamic_cast<const pr::Error*>(&e);
      std::string message = fmt::format("Failed to save project registry: {}", error ? error->full() : e.what());
      lg().warn("{}", message);
      return protocol::error_response(500, std::move(message), true);
    }
    lg().info("Project {} is {} to run its own git settings", data.project_path,
              data.trusted ? "trusted" : "not trusted");
  }
  return handle_get_project_trust(state, protocol::ProjectPathData{data.project_path});
}

}  // namespace corvanta::daemon::handlers::git
