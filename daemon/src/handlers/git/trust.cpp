#include "handlers/git/trust.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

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
namespace pr = project_registry;
using protocol::ResponseKind;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::git"); }

// A value as the question shows it: one line, bounded.
std::string shown(std::string_view value) {
  std::string out = text::utf8_lossy(value);
  for (char& c : out)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  if (out.size() > 200) out = out.substr(0, 200) + "...";
  return out;
}

}  // namespace

std::vector<std::string> named_commands(const fs::path& project) {
  std::vector<std::string> out;
  if (project.empty()) return out;
  // the repository as the runner judges it for this request's reach,
  // whatever the user answered: what leads out, then what its settings name
  const auto repo = git_runner::Repository::judge(project);
  const git_runner::RepositoryPlace& place = repo->place();
  for (const auto& outside : place.outside) out.push_back(shown(outside));
  // what it leads to is the window's to look at: its settings, their values
  // and its hooks are another repository's
  if (repo->read_refusal()) {
    out.push_back("what it leads to (its git settings and hooks) is named only in the window");
    return out;
  }
  std::optional<std::string> hooks_path;
  // the settings the runner turns off in a project not trusted, read by
  // the runner itself: its own and its submodules' (the user's own global
  // settings are not the project's to name)
  const git_runner::RunSettings settings = repo->settings();
  if (!settings.complete)
    out.push_back("its git settings could not be read whole (cut at their bound, or too many submodules)");
  for (const auto& sub : settings.submodules_out)
    out.push_back(fmt::format("submodule {}: .git leads outside the project: {}", shown(sub.submodule.string()),
                              shown(sub.target.string())));
  // the user's own core.hooksPath: git runs the hooks there, the user's,
  // and never the project's .git/hooks (unless the project names a folder)
  bool users_hooks_folder = false;
  for (const git_runner::RunSetting& s : settings.settings) {
    if (s.key == "core.hookspath" && s.submodule.empty() && s.scope != "local" && s.scope != "worktree")
      users_hooks_folder = s.value && !s.value->empty();
    if (s.scope != "local" && s.scope != "worktree") continue;
    const auto run = git_runner::run_of(s);
    if (!run || !run->runs) continue;
    const std::string value = s.value.value_or("true");
    if (s.key == "core.hookspath" && s.submodule.empty()) hooks_path = value;
    const std::string where = s.submodule.empty() ? std::string() : "submodule " + shown(s.submodule.string()) + ": ";
    out.push_back(fmt::format("{}{} = {}", where, shown(s.key), shown(value)));
  }
  fs::path hooks;
  if (hooks_path && !hooks_path->empty()) {
    hooks = *hooks_path;
    if (hooks.is_relative()) hooks = project / hooks;
  } else if (users_hooks_folder) {
    // the project's .git/hooks would not run: nothing of its to name
  } else if (place.found) {
    // where git keeps the repository's own hooks
    hooks = place.common_dir / "hooks";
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

git_runner::TrustAnswer trust_answer(DaemonState* state, const fs::path& project) {
  git_runner::TrustAnswer answer;
  if (state == nullptr || !state->project_registry) return answer;
  const auto registry = state->project_registry->read();
  for (const auto& [id, p] : registry->projects)
    if (pr::same_path(p.path, project.string()) || git_runner::same_folder(p.path, project)) {
      answer.trusted = p.git_trusted;
      answer.project = p.path;
      return answer;
    }
  // the nearest registered project the folder lies in: its trust follows
  // the folder, into its task worktrees, submodules and the repositories
  // kept beneath it, and a repository there the user trusted is trusted
  const pr::ProjectMetadata* holder = nullptr;
  for (const auto& [id, p] : registry->projects)
    if (git_runner::resolves_below(p.path, project) && (holder == nullptr || p.path.size() > holder->path.size()))
      holder = &p;
  if (holder == nullptr) return answer;
  answer.project = holder->path;
  if (holder->git_trusted.value_or(false)) {
    answer.trusted = true;
    return answer;
  }
  for (const std::string& rel : holder->trusted_repositories.value_or(std::vector<std::string>{})) {
    // a folder beneath the project, never one elsewhere
    const fs::path named{rel};
    if (named.empty() || named.is_absolute() || std::find(named.begin(), named.end(), "..") != named.end()) continue;
    const fs::path repository = fs::path(holder->path) / named;
    if (git_runner::same_folder(repository, project) || git_runner::resolves_below(repository, project)) {
      answer.trusted = true;
      return answer;
    }
  }
  return answer;
}

std::optional<bool> stored_trust(DaemonState* state, const fs::path& project) {
  return trust_answer(state, project).trusted;
}

namespace {

// What an untrusted change leaves out, in the user's words, from what the
// settings name: "pre-commit hook not run: this project is not trusted".
std::vector<std::string> skipped_of(const std::vector<std::string>& named) {
  constexpr std::string_view why = ": this project is not trusted";
  std::vector<std::string> out;
  auto add = [&](std::string text) {
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  };
  for (const std::string& n : named) {
    const std::string_view entry = n;
    if (entry.starts_with("hook ")) {
      add(fmt::format("{} hook not run{}", entry.substr(5), why));
    } else if (entry.starts_with("commit.gpgsign") || entry.starts_with("tag.gpgsign") || entry.starts_with("gpg.")) {
      add(fmt::format("signing off{}", why));
    } else if (entry.starts_with("filter.")) {
      const auto dot = entry.find('.', 7);
      add(fmt::format("filter {} not run{}", entry.substr(7, dot == std::string_view::npos ? dot : dot - 7), why));
    } else if (entry.starts_with("merge.")) {
      const auto dot = entry.find('.', 6);
      add(fmt::format("merge driver {} not run{}", entry.substr(6, dot == std::string_view::npos ? dot : dot - 6), why));
    } else if (entry.starts_with("core.hookspath")) {
      add(fmt::format("the project's hooks folder not used{}", why));
    }
  }
  return out;
}

}  // namespace

ChangeRun change_run(const GitContext&, const fs::path& project) {
  ChangeRun run;
  const auto repo = git_runner::Repository::open(project);
  if (repo->trusted()) {
    run.trusted = true;
    return run;
  }
  const auto named = named_commands(project);
  run.hooks_off = !named.empty();
  run.skipped = skipped_of(named);
  run.refusal = repo->change_refusal();
  return run;
}

std::optional<protocol::WsResponse> outside_refusal(DaemonState&, const fs::path& project) {
  if (project.empty()) return std::nullopt;
  auto why = git_runner::Repository::open(project)->read_refusal();
  if (!why) return std::nullopt;
  return protocol::error_response(403, std::move(*why), true);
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
    if (auto bad = pr::sync_project_registry(*registry)) return protocol::error_response(500, *bad, true);
    pr::ProjectMetadata* found = nullptr;
    for (auto& [id, p] : registry->projects)
      if (pr::same_path(p.path, data.project_path) || git_runner::same_folder(p.path, data.project_path)) found = &p;
    if (found != nullptr) {
      found->git_trusted = data.trusted;
    } else {
      // a repository beneath a project (a submodule, one kept inside): the
      // answer is kept with that project, for that repository alone
      pr::ProjectMetadata* holder = nullptr;
      for (auto& [id, p] : registry->projects)
        if (git_runner::resolves_below(p.path, data.project_path) &&
            (holder == nullptr || p.path.size() > holder->path.size()))
          holder = &p;
      if (holder == nullptr)
        return protocol::error_response(404, fmt::format("Project {} not found", data.project_path), true);
      std::error_code ec;
      const std::string rel =
          fs::weakly_canonical(data.project_path, ec).lexically_relative(fs::weakly_canonical(holder->path, ec)).string();
      if (ec || rel.empty() || rel.starts_with(".."))
        return protocol::error_response(404, fmt::format("Project {} not found", data.project_path), true);
      std::vector<std::string> kept = holder->trusted_repositories.value_or(std::vector<std::string>{});
      std::erase(kept, rel);
      if (data.trusted) kept.push_back(rel);
      holder->trusted_repositories =
          kept.empty() ? std::nullopt : std::optional<std::vector<std::string>>(std::move(kept));
    }
    try {
      pr::save_project_registry(*registry);
    } catch (const std::exception& e) {
      pr::restore_project_registry(*registry);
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
