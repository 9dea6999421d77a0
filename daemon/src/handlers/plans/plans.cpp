#include "handlers/plans/plans.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <date/date.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include "corvanta/agent/own_folder/own_folder.h"
#include "corvanta/files/beneath.h"
#include "corvanta/log/log.h"
#include "corvanta/plans/plans.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"
#include "search/engine.h"
#include "search/handlers.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::plans {

namespace {

namespace fs = std::filesystem;
namespace store = corvanta::plans;
using store::PlanStatus;
using store::PlanType;
using project_registry::ProjectMetadata;
using project_registry::ProjectRegistry;

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::plans"); }

constexpr std::array<PlanType, 4> kCategories = {PlanType::Feature, PlanType::Build, PlanType::Refactor,
                                                 PlanType::Bugfix};

store::Timestamp now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// An id the handlers look up: one name inside a category folder. Anything
// else ("", "..", "a/b") would address the category folder itself or a
// place outside it, so it names no plan and no file is touched.
bool is_plan_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." &&
         id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string_view type_text(PlanType type) {
  switch (type) {
    case PlanType::Feature: return "feature";
    case PlanType::Build: return "build";
    case PlanType::Refactor: return "refactor";
    case PlanType::Bugfix: return "bugfix";
  }
  return "feature";
}

protocol::PlanInfo to_info(const store::Plan& plan, const std::string& project_id) {
  protocol::PlanInfo info;
  info.id = plan.id;
  info.project_id = project_id;
  info.name = plan.name;
  info.plan_type = std::string(type_text(plan.plan_type));
  info.content = plan.content;
  info.status = std::string(store::to_string(plan.status));
  info.created_at = plan.created_at;
  info.updated_at = plan.updated_at;
  info.version = plan.version;
  return info;
}

// Every registered project, most recently opened first (ties by id, so the
// order never changes between two calls).
std::vector<const ProjectMetadata*> in_open_order(const ProjectRegistry& registry) {
  std::vector<const ProjectMetadata*> out;
  out.reserve(registry.projects.size());
  for (const auto& [id, project] : registry.projects) out.push_back(&project);
  std::stable_sort(out.begin(), out.end(),
                   [](const ProjectMetadata* a, const ProjectMetadata* b) { return a->last_opened > b->last_opened; });
  return out;
}

// The plan of that id in the first project, most recently opened first,
// that has a folder of that id. A folder whose plan does not load is a
// damaged plan, not a missing one: its words, the files left as they are.
struct FoundPlan {
  store::Plan plan;
  const ProjectMetadata* project;
};
std::string plan_error_text(const std::exception& e) {
  const auto* plan_error = dynamic_cast<const store::PlanError*>(&e);
  if (!plan_error || plan_error->cause().empty()) return e.what();
  return fmt::format("{}: {}", plan_error->what(), plan_error->cause());
}
WsResponse damaged_plan(std::string_view plan_id, const std::exception& e) {
  return protocol::error_response(
      500, fmt::format("Plan {} could not be read ({}); its files are left as they are", plan_id, plan_error_text(e)),
      true);
}
std::variant<std::monostate, FoundPlan, WsResponse> find_in_open_order(const ProjectRegistry& registry,
                                                                       const std::string& plan_id) {
  for (const ProjectMetadata* project : in_open_order(registry)) {
    try {
      if (auto plan = store::find_plan(project->path, plan_id)) return FoundPlan{std::move(*plan), project};
    } catch (const std::exception& e) {
      return damaged_plan(plan_id, e);
    }
  }
  return std::monostate{};
}

std::optional<std::string> find_project_path(DaemonState& state, const std::optional<std::string>& project_id) {
  if (!project_id || !state.project_registry) return std::nullopt;
  const auto registry = state.project_registry->read();
  const auto it = registry->projects.find(*project_id);
  if (it == registry->projects.end()) return std::nullopt;
  return it->second.path;
}

WsResponse plan_not_found(std::string_view plan_id) {
  return protocol::error_response(404, fmt::format("Plan {} not found", plan_id), true);
}

// Hands the plan's search document to the blocking pool: the answer never
// waits for the index. The document is the one the index rebuild makes, so
// a rebuild leaves a live document as it was.
void index_plan_document(DaemonState& state, const store::Plan& plan, const std::string& project_path) {
  std::shared_ptr<search::SearchEngine> engine = state.search_engine;
  if (!engine) return;
  search::SearchDocument doc = search::plan_document(
      project_path, search::PlanEntry{plan.id, plan.name, plan.content, std::string(store::to_string(plan.plan_type)),
                                      std::string(store::to_string(plan.status))});
  doc.timestamp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  try {
    runtime::blocking_pool().submit([engine, doc = std::move(doc)] { engine->index_document(doc); });
  } catch (const std::exception& e) {
    lg().debug("Plan {} is not indexed: {}", plan.id, e.what());
  }
}

void remove_plan_document(DaemonState& state, const std::string& plan_id) {
  std::shared_ptr<search::SearchEngine> engine = state.search_engine;
  if (!engine) return;
  try {
    runtime::blocking_pool().submit([engine, id = "plan:" + plan_id] { engine->remove_document(id); });
  } catch (const std::exception& e) {
    lg().debug("The search document of plan {} stays: {}", plan_id, e.what());
  }
}

// The project's category folder, opened beneath it with no link on the way
// (a cloned repository may ship .corvanta or its plans as a link elsewhere);
// nullopt when it is missing or such a link.
std::optional<files::ProjectRoot> category_folder_of(const fs::path& project, PlanType category) {
  return agent::own_folder::open(project, fmt::format(".corvanta/plans/{}", store::category_folder(category)));
}

// Whether a plan folder of this id exists in any category, readable or
// not: a new plan must never be written into it.
bool id_taken(const fs::path& project, const std::string& id) {
  for (PlanType category : kCategories) {
    try {
      const auto folder = category_folder_of(project, category);
      struct stat st {};
      if (folder && ::fstatat(folder->fd(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    } catch (const std::exception&) {
    }
  }
  return false;
}

// Every change of plans runs under one lock, from its read of the plan to
// its write: two plans of one name made at once never share a folder, two
// updates of one plan never lose one another, and an update never writes
// again a plan that a deletion moved away meanwhile.
std::mutex& plans_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string plan_slug(std::string_view name) {
  const std::string lower = text::is_valid_utf8(name) ? text::to_lower(name) : text::to_lower(text::utf8_lossy(name));
  std::string out;
  bool separated = false;
  for (std::size_t i = 0; i < lower.size();) {
    const std::size_t start = i;
    if (text::is_alphanumeric(text::next_code_point(lower, i))) {
      if (separated && !out.empty()) out += '-';
      separated = false;
      out.append(lower, start, i - start);
    } else {
      separated = true;
    }
  }
  return out;
}

PlanType parse_plan_type(std::string_view text) {
  const std::string lower = text::to_lower(text::is_valid_utf8(text) ? std::string(text) : text::utf8_lossy(text));
  if (lower == "build") return PlanType::Build;
  if (lower == "refactor") return PlanType::Refactor;
  if (lower == "bugfix") return PlanType::Bugfix;
  return PlanType::Feature;
}

std::optional<PlanStatus> parse_plan_status(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, PlanStatus>, 9> kTexts = {{
      {"draft", PlanStatus::Draft},
      {"ready_for_tasks", PlanStatus::ReadyForTasks},
      {"ready", PlanStatus::ReadyForTasks},
      {"tasks_generated", PlanStatus::TasksGenerated},
      {"in_progress", PlanStatus::InProgress},
      {"active", PlanStatus::InProgress},
      {"completed", PlanStatus::Completed},
      {"done", PlanStatus::Completed},
      {"archived", PlanStatus::Archived},
  }};
  const std::string lower = text::to_lower(text::is_valid_utf8(text) ? std::string(text) : text::utf8_lossy(text));
  for (const auto& [t, status] : kTexts)
    if (lower == t) return status;
  return std::nullopt;
}

WsResponse handle_list_plans(DaemonState& state, const protocol::ProjectIdData& data) {
  protocol::PlanListData out;
  std::vector<std::string> unreadable;
  if (const auto path = find_project_path(state, data.project_id)) {
    try {
      for (const store::Plan& plan : store::list_plans(*path, &unreadable))
        out.plans.push_back(to_info(plan, *data.project_id));
    } catch (const std::exception& e) {
      // a folder that cannot be read is no project without plans
      lg().warn("Failed to list plans: {}", e.what());
      return protocol::error_response(500, fmt::format("Failed to list plans: {}", plan_error_text(e)), true);
    }
  } else if (state.project_registry) {
    const auto registry = state.project_registry->read();
    for (const ProjectMetadata* project : in_open_order(*registry)) {
      std::vector<store::Plan> plans;
      try {
        plans = store::list_plans(project->path, &unreadable);
      } catch (const std::exception& e) {
        unreadable.push_back(plan_error_text(e));
        continue;
      }
      for (const store::Plan& plan : plans) out.plans.push_back(to_info(plan, project->id));
    }
  }
  // a plan that does not read is said, never left out in silence
  if (!unreadable.empty())
    return protocol::error_response(
        500,
        fmt::format("Plans that could not be read (their files are left as they are): {}", fmt::join(unreadable, "; ")),
        true);
  return WsResponse{{protocol::ResponseKind::PlanList, std::move(out)}};
}

WsResponse handle_get_plan(DaemonState& state, const protocol::PlanIdData& data) {
  if (!is_plan_id(data.plan_id) || !state.project_registry) return plan_not_found(data.plan_id);
  const auto registry = state.project_registry->read();
  auto search = find_in_open_order(*registry, data.plan_id);
  if (auto* damaged = std::get_if<WsResponse>(&search)) return std::move(*damaged);
  auto* found = std::get_if<FoundPlan>(&search);
  if (!found) return plan_not_found(data.plan_id);
  return WsResponse{{protocol::ResponseKind::Plan, protocol::PlanData{to_info(found->plan, found->project->id)}}};
}

WsResponse handle_create_plan(DaemonState& state, const protocol::CreatePlanData& data) {
  const std::optional<std::string> path = find_project_path(state, data.project_id);
  if (!path) return protocol::error_response(404, fmt::format("Project {} not found", data.project_id), true);
  const PlanType type = parse_plan_type(data.plan_type);
  const store::Timestamp created = now();
  const std::string slug = plan_slug(data.name);
  // an empty id would address a category folder itself
  if (slug.empty()) return protocol::error_response(400, "Plan name must contain a letter or digit", true);

  store::Plan plan;
  plan.name = data.name;
  plan.content = data.content;
  plan.plan_type = type;
  plan.status = PlanStatus::Draft;
  plan.created_at = created;
  plan.updated_at = created;
  {
    std::lock_guard lock(plans_mutex());
    if (!id_taken(*path, slug)) {
      plan.id = slug;
      plan.version = 1;
    } else {
      // one above the plan of the bare name, then higher until no folder of
      // that id exists: a third plan of a name on one day, or a hand-edited
      // version, must never replace a plan
      std::optional<store::Plan> first;
      try {
        first = store::find_plan(*path, slug);
      } catch (const std::exception& e) {
        // a version beside a plan that does not read would hide it
        return protocol::error_response(
            500,
            fmt::format("Failed to create plan: the plan {} of that name could not be read ({}); its files are left "
                        "as they are",
                        slug, plan_error_text(e)),
            true);
      }
      std::uint64_t n = first ? std::uint64_t{first->version} + 1 : 2;
      if (n < 2 || n > std::numeric_limits<std::uint32_t>::max()) n = 2;
      const std::string day = date::format("%Y-%m-%d", std::chrono::floor<date::days>(created));
      auto id_of = [&](std::uint64_t v) { return fmt::format("{}-{}-v{}", day, slug, v); };
      while (id_taken(*path, id_of(n))) {
        if (n == std::numeric_limits<std::uint32_t>::max())
          return protocol::error_response(500, fmt::format("Failed to create plan: no free version of {}", slug), true);
        ++n;
      }
      plan.id = id_of(n);
      plan.version = static_cast<std::uint32_t>(n);
    }
    try {
      store::save_plan(*path, plan);
    } catch (const std::exception& e) {
      return protocol::error_response(500, fmt::format("Failed to create plan: {}", e.what()), true);
    }
  }
  lg().info("Created plan: {} in project {}", data.name, data.project_id);
  index_plan_document(state, plan, text::utf8_lossy(*path));
  return WsResponse{{protocol::ResponseKind::PlanCreated, protocol::PlanIdData{plan.id}}};
}

WsResponse handle_update_plan(DaemonState& state, const protocol::UpdatePlanData& data) {
  if (!is_plan_id(data.plan_id) || !state.project_registry) return plan_not_found(data.plan_id);
  const auto registry = state.project_registry->read();
  std::lock_guard lock(plans_mutex());
  auto search = find_in_open_order(*registry, data.plan_id);
  if (auto* damaged = std::get_if<WsResponse>(&search)) return std::move(*damaged);
  auto* found = std::get_if<FoundPlan>(&search);
  if (!found) return plan_not_found(data.plan_id);
  store::Plan& plan = found->plan;
  if (data.name) plan.name = *data.name;
  if (data.content) plan.content = *data.content;
  if (data.status) {
    if (auto status = parse_plan_status(*data.status)) plan.status = *status;
  }
  plan.updated_at = now();
  try {
    store::save_plan(found->project->path, plan);
  } catch (const std::exception& e) {
    return protocol::error_response(500, fmt::format("Failed to update plan: {}", e.what()), true);
  }
  index_plan_document(state, plan, text::utf8_lossy(found->project->path));
  return protocol::ok_response(fmt::format("Plan {} updated", data.plan_id));
}

WsResponse handle_delete_plan(DaemonState& state, const protocol::PlanIdData& data) {
  if (!is_plan_id(data.plan_id) || !state.project_registry) return plan_not_found(data.plan_id);
  const auto registry = state.project_registry->read();
  std::lock_guard lock(plans_mutex());
  for (const ProjectMetadata* project : in_open_order(*registry)) {
    std::optional<files::ProjectRoot> folder;
    for (PlanType category : kCategories) {
      try {
        auto candidate = category_folder_of(project->path, category);
        if (candidate && candidate->status(data.plan_id)) {
          folder.emplace(std::move(*candidate));
          break;
        }
      } catch (const std::exception&) {
      }
    }
    if (!folder) continue;
    std::optional<files::ProjectRoot> trash;
    try {
      trash.emplace(agent::own_folder::make(project->path, ".corvanta/trash/plans"));
    } catch (const std::exception&) {
      continue;
    }
    const std::string stamp = date::format("%Y%m%d_%H%M%S", std::chrono::floor<std::chrono::seconds>(now()));
    // both folders are open beneath the project: the plan's folder moves
    // from one to the other, and no link on the way is followed
    const std::string kept = fmt::format("{}_{}", data.plan_id, stamp);
    if (::renameat(folder->fd(), data.plan_id.c_str(), trash->fd(), kept.c_str()) != 0) continue;
    // search must not lead to a plan that is gone
    remove_plan_document(state, data.plan_id);
    return protocol::ok_response(fmt::format("Plan {} deleted", data.plan_id));
  }
  return plan_not_found(data.plan_id);
}

}  // namespace corvanta::daemon::handlers::plans
