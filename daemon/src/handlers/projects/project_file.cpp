#include "handlers/projects/project_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "corvanta/files/files.h"
#include "corvanta/files/read_head.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/text/utf8.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::projects {
namespace fs = std::filesystem;
using protocol::WsResponse;

namespace {

WsResponse refuse(std::uint32_t code, std::string message) {
  return protocol::error_response(code, std::move(message), true);
}

std::optional<std::string> project_folder(DaemonState& state, const std::string& project_id) {
  if (!state.project_registry) return std::nullopt;
  const auto registry = state.project_registry->read();
  const auto it = registry->projects.find(project_id);
  if (it == registry->projects.end()) return std::nullopt;
  return it->second.path;
}

bool climbs(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "..") return true;
  }
  return false;
}

// The text as the view gets it: whole, or cut at the last line feed within
// the bound (at a character's start when one line fills it).
std::string view_text(std::string head, bool cut) {
  if (!cut) return head;
  const auto feed = head.rfind('\n');
  if (feed != std::string::npos) {
    head.resize(feed + 1);
    return head;
  }
  return std::string(text::utf8_prefix(head, head.size()));
}

}  // namespace

WsResponse handle_read_project_file(DaemonState& state, const protocol::ReadProjectFileData& request) {
  const std::optional<std::string> folder = project_folder(state, request.project_id);
  if (!folder) return refuse(404, fmt::format("Project {} not found", request.project_id));
  if (request.path.empty()) return refuse(400, "The file's path is empty");
  const fs::path asked(request.path);
  if (climbs(asked)) return refuse(400, fmt::format("The path {} goes up with '..': name the file within the project", request.path));

  std::error_code ec;
  if (!fs::exists(fs::path(*folder), ec)) return refuse(404, fmt::format("The project's folder {} is missing", *folder));
  const files::ResolvedPath where = files::resolve_within(*folder, request.path, files::MissingFolders::refused);
  if (where.problem == files::PathProblem::outside) {
    return refuse(403, fmt::format("The path {} leads outside the project's folder", request.path));
  }
  if (where.problem != files::PathProblem::none) {
    // a dangling link, or a part of the path that cannot be resolved
    return refuse(404, fmt::format("File {} not found in the project", request.path));
  }

  files::FileHead head;
  try {
    head = files::read_regular_head(where.path, kProjectFileViewBytes + 1);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::is_a_directory) return refuse(400, fmt::format("{} is a folder, not a file", request.path));
    if (e.code() == files::ReadError::not_regular_file) {
      return refuse(400, fmt::format("{} is not a regular file", request.path));
    }
    if (e.code() == std::errc::no_such_file_or_directory) {
      return refuse(404, fmt::format("File {} not found in the project", request.path));
    }
    return refuse(400, fmt::format("File {} cannot be read: {}", request.path, e.code().message()));
  }
  const bool cut = head.content.size() > kProjectFileViewBytes;
  if (cut) head.content.resize(kProjectFileViewBytes);
  std::string content = view_text(std::move(head.content), cut);
  if (content.find('\0') != std::string::npos || !text::is_valid_utf8(content)) {
    return refuse(400, fmt::format("{} is a binary file: only text files are shown", request.path));
  }

  protocol::ProjectFileData out;
  out.project_id = request.project_id;
  out.path = where.path.lexically_relative(where.root).generic_string();
  out.content = std::move(content);
  out.size = head.size;
  out.truncated = cut;
  return WsResponse{{protocol::ResponseKind::ProjectFile, std::move(out)}};
}

}  // namespace corvanta::daemon::handlers::projects
