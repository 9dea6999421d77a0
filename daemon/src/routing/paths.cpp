#include "routing/paths.h"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corvanta/files/files.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/paths.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/text/quoted.h"
#include "corvanta/text/utf8.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::routing {
namespace fs = std::filesystem;
using protocol::PathKind;
using protocol::PathValue;

namespace {

// A registered project: its id, its folder as registered, and that
// folder's real location now.
struct Project {
  std::string id;
  std::string path;
  fs::path real;
};

std::vector<Project> registered_projects(DaemonState& state) {
  std::vector<Project> out;
  if (!state.project_registry) return out;
  const auto registry = state.project_registry->read();
  for (const auto& [id, meta] : registry->projects) {
    std::error_code ec;
    fs::path real = fs::canonical(meta.path, ec);
    if (ec) continue;  // a project whose folder is gone names nothing
    out.push_back(Project{id, meta.path, std::move(real)});
  }
  return out;
}

const Project* by_id(const std::vector<Project>& projects, std::string_view id) {
  for (const auto& p : projects) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// The project whose real folder is `real` itself.
const Project* by_folder(const std::vector<Project>& projects, const fs::path& real) {
  for (const auto& p : projects) {
    if (p.real == real) return &p;
  }
  return nullptr;
}

// The project whose real folder holds `real`, the innermost one.
const Project* holding(const std::vector<Project>& projects, const fs::path& real) {
  const Project* best = nullptr;
  for (const auto& p : projects) {
    if (!files::is_within(real, p.real)) continue;
    if (best == nullptr || p.real.native().size() > best->real.native().size()) best = &p;
  }
  return best;
}

class Refusal {
 public:
  Refusal(const protocol::WsRequest& request, const PathValue& field) : request_(request), field_(field) {}
  protocol::WsResponse operator()(std::string_view why) const {
    return protocol::error_response(
        400,
        fmt::format("{}: `{}` {} {}", protocol::request_variant_name(request_.kind), field_.field,
                    text::quoted(text::cut_outside_text(*field_.value, 512)), why),
        true);
  }

 private:
  const protocol::WsRequest& request_;
  const PathValue& field_;
};

constexpr std::string_view kOutside = "lies outside every registered project: only the window's full token may name it";

bool names_home(std::string_view value) { return value.starts_with("~"); }

// A project field: the project it names, or the refusal.
std::optional<protocol::WsResponse> resolve_project(PathValue& v, const std::vector<Project>& projects,
                                                    const Refusal& refuse, const Project*& named) {
  std::string& value = *v.value;
  if (value.empty()) return refuse("names no project");
  if (names_home(value)) return refuse(kOutside);
  const Project* p = nullptr;
  if (fs::path(value).is_absolute()) {
    std::error_code ec;
    const fs::path real = fs::canonical(value, ec);
    if (!ec) p = by_folder(projects, real);
  } else {
    p = by_id(projects, value);
  }
  if (p == nullptr) return refuse("is no registered project (neither its id nor its folder)");
  value = p->path;
  named = p;
  return std::nullopt;
}

// A field beneath a project: relative to the record's project, or absolute
// and inside one.
std::optional<protocol::WsResponse> resolve_beneath(PathValue& v, const std::vector<Project>& projects,
                                                    const Project* base, const Refusal& refuse) {
  std::string& value = *v.value;
  if (value.empty()) return std::nullopt;  // the field's default place, chosen by its handler
  if (names_home(value)) return refuse(kOutside);
  const bool absolute = fs::path(value).is_absolute();
  if (!absolute && base == nullptr) {
    return refuse("is relative, and the request names no project it could lie in: name it by its absolute path");
  }
  const fs::path root = base != nullptr ? base->real : fs::path("/");
  const files::ResolvedPath r = files::resolve_within(root, value, files::MissingFolders::allowed);
  if (r.problem == files::PathProblem::unresolvable || r.problem == files::PathProblem::unresolvable_parent) {
    return refuse("cannot be resolved");
  }
  const Project* in = holding(projects, r.path);
  if (in == nullptr || (base != nullptr && !files::is_within(r.path, base->real))) {
    return refuse(base != nullptr && in != nullptr ? "leads out of the request's project" : kOutside);
  }
  // the handler opens where the check looked, not where a link may point later
  if (absolute) value = r.path.string();
  return std::nullopt;
}

// A repository's address that names another machine: an https, http, ssh
// or git URL with a host, or the scp form user@host:path. Git takes a
// folder, a file:// URL or "host:path" without a user as places here.
bool names_another_machine(std::string_view value) {
  for (std::string_view scheme : {"https://", "http://", "ssh://", "git://"}) {
    if (value.starts_with(scheme)) {
      const std::string_view rest = value.substr(scheme.size());
      std::string_view host = rest.substr(0, rest.find('/'));
      // the host ssh is given, after any user: "-o..." would be its option
      if (const std::size_t user_end = host.rfind('@'); user_end != std::string_view::npos) {
        if (host.starts_with("-")) return false;
        host.remove_prefix(user_end + 1);
      }
      return !host.empty() && !host.starts_with("-") && host.find_first_of(" \t") == std::string_view::npos;
    }
  }
  const std::size_t at = value.find('@');
  const std::size_t colon = value.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || at == 0 || colon < at + 2) return false;
  // no separator before the host's end: "a/b@c:d" is a path
  return value.substr(0, colon).find('/') == std::string_view::npos && !value.starts_with("-");
}

}  // namespace

std::optional<protocol::WsResponse> resolve_request_paths(protocol::WsRequest& request, bool full_token,
                                                          DaemonState& state) {
  if (full_token) return std::nullopt;
  std::vector<PathValue> values = protocol::request_path_values(request);
  if (values.empty()) return std::nullopt;
  const std::vector<Project> projects = registered_projects(state);

  // The record's project: its project field, else its `project_id`.
  const std::string* project_id = protocol::request_text(request, "project_id");
  const Project* base = nullptr;
  for (PathValue& v : values) {
    if (v.kind != PathKind::project) continue;
    const Refusal refuse(request, v);
    const Project* named = nullptr;
    if (auto refusal = resolve_project(v, projects, refuse, named)) return refusal;
    if (base != nullptr && named != base) return refuse("is another project than the request's");
    base = named;
  }
  if (project_id != nullptr) {
    const Project* by = by_id(projects, *project_id);
    const std::string quoted_id = text::quoted(text::cut_outside_text(*project_id, 512));
    if (base != nullptr && by != base) {
      return protocol::error_response(400,
                                      fmt::format("{}: the folder named is not the folder of project {}",
                                                  protocol::request_variant_name(request.kind), quoted_id),
                                      true);
    }
    // the request's claim holds or it goes no further: an id of no project
    // would otherwise let paths inside any project through
    if (by == nullptr) {
      return protocol::error_response(404,
                                      fmt::format("{}: `project_id` {} names no registered project",
                                                  protocol::request_variant_name(request.kind), quoted_id),
                                      true);
    }
    base = by;
  }
  for (PathValue& v : values) {
    const Refusal refuse(request, v);
    switch (v.kind) {
      case PathKind::project: break;
      case PathKind::machine: return refuse("may name any place on the machine: only the window's full token may");
      case PathKind::remote:
        if (!names_another_machine(*v.value)) {
          return refuse("is no repository on another machine: only the window's full token may name one here");
        }
        break;
      case PathKind::beneath:
        if (auto refusal = resolve_beneath(v, projects, base, refuse)) return refusal;
        break;
    }
  }
  return std::nullopt;
}

}  // namespace corvanta::daemon::routing
