/*
 * Answers a request for one text file of a registered project with the file's text, or with an
 * error naming the reason. The project's id is turned into a folder, the requested path is checked
 * as text, and the folder is then opened as a root through which every later step on the path
 * goes. The bytes read are trimmed to the view's bound before they are tested as text. Failures of
 * the root arrive as exceptions and leave as 400, 403, 404 or 500 answers.
 */
#include "handlers/projects/project_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "corvanta/agent/checkpoints/checkpoints.h"
#include "corvanta/files/beneath.h"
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

// Returns a copy of the path, so the registry's read lock is let go before any file is touched. A
// registry that is not loaded gives none too, and is answered like an unknown id.
std::optional<std::string> project_folder(DaemonState& state, const std::string& project_id) {
  if (!state.project_registry) return std::nullopt;
  const auto registry = state.project_registry->read();
  const auto it = registry->projects.find(project_id);
  if (it == registry->projects.end()) return std::nullopt;
  return it->second.path;
}

// Compares whole components: "a/../b" is refused although it stays inside the folder, while
// "notes..txt" passes.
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
    // The line feed itself is kept: "ab\ncd" has it at 2 and becomes the three bytes "ab\n".
    head.resize(feed + 1);
    return head;
  }
  // The bound may fall inside a multi-byte character; the half left over would fail the UTF-8
  // check and turn a text file into a "binary" one.
  return std::string(text::utf8_prefix(head, head.size()));
}

}  // namespace

WsResponse handle_read_project_file(DaemonState& state, const protocol::ReadProjectFileData& request) {
  const std::optional<std::string> folder = project_folder(state, request.project_id);
  if (!folder) return refuse(404, fmt::format("Project {} not found", request.project_id));
  if (request.path.empty()) return refuse(400, "The file's path is empty");
  const fs::path asked(request.path);
  if (climbs(asked))
    return refuse(400, fmt::format("The path {} goes up with '..': name the file within the project", request.path));

  // Held in an optional so that the constructor's exceptions get their own answers here while the
  // root outlives the try block.
  std::optional<files::ProjectRoot> root;
  try {
    root.emplace(fs::path(*folder));
  } catch (const files::BeneathError& e) {
    if (e.code() == files::BeneathProblem::unsupported) return refuse(500, e.code().message());
    return refuse(404, fmt::format("The project's folder {} is missing", *folder));
  }
  // the checkpoint store keeps copies of the project's past files: never served
  root->refuse_folder(agent::checkpoints::kStoreFolder);
  std::optional<std::string> rel = root->relative(request.path);
  if (!rel) return refuse(403, fmt::format("The path {} leads outside the project's folder", request.path));

  // opened once, beneath the folder: what is read is what was checked
  files::FileHead head;
  std::string shown;
  try {
    // The one extra byte tells a file of exactly 2097152 bytes, sent whole, from a longer one,
    // which is cut.
    head = root->read_head(*rel, kProjectFileViewBytes + 1);
    shown = root->resolved(*rel);
  } catch (const files::BeneathError& e) {
    const std::error_code code = e.code();
    if (code == files::BeneathProblem::outside)
      return refuse(403, fmt::format("The path {} leads outside the project's folder", request.path));
    if (code == files::BeneathProblem::refused_folder)
      return refuse(
          403, fmt::format("The path {} lies in the project's checkpoint store, which is not shown", request.path));
    if (code == files::BeneathProblem::daemon_file)
      return refuse(403, fmt::format("The path {} is one of the daemon's own files, which are not shown", request.path));
    if (code == files::BeneathProblem::unsupported) return refuse(500, code.message());
    if (code == std::errc::is_a_directory) return refuse(400, fmt::format("{} is a folder, not a file", request.path));
    if (code == files::ReadError::not_regular_file) {
      return refuse(400, fmt::format("{} is not a regular file", request.path));
    }
    if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory ||
        code == std::errc::too_many_symbolic_link_levels) {
      // a dangling link, or a part of the path that cannot be resolved
      return refuse(404, fmt::format("File {} not found in the project", request.path));
    }
    return refuse(400, fmt::format("File {} cannot be read: {}", request.path, code.message()));
  }
  const bool cut = head.content.size() > kProjectFileViewBytes;
  if (cut) head.content.resize(kProjectFileViewBytes);
  std::string content = view_text(std::move(head.content), cut);
  // Runs after the cut, so only the text about to be sent is judged. NUL needs its own test
  // because it is valid UTF-8.
  if (content.find('\0') != std::string::npos || !text::is_valid_utf8(content)) {
    return refuse(400, fmt::format("{} is a binary file: only text files are shown", request.path));
  }

  protocol::ProjectFileData out;
  out.project_id = request.project_id;
  out.path = shown;
  out.content = std::move(content);
  out.size = head.size;
  out.truncated = cut;
  return WsResponse{{protocol::ResponseKind::ProjectFile, std::move(out)}};
}

}  // namespace corvanta::daemon::handlers::projects
