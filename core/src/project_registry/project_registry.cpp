/*
 * Keeps the list of known projects in a JSON file in the global folder and decides which folders
 * may become projects. Registering changes only the registry in memory; the caller saves it
 * afterwards. Two spellings of one folder are matched by their path components, without asking the
 * file system, whereas the check for refused folders resolves links first. Syncing, restoring and
 * saving share one UserFile, so a save can carry over members it finds in the text held there.
 */
#include "corvanta/project_registry/project_registry.h"

#include "corvanta/files/user_file.h"

#include <system_error>
#include <vector>

#include "corvanta/crypto/crypto.h"
#include "corvanta/files/files.h"
#include "corvanta/files/private.h"
#include "corvanta/json/file.h"
#include "corvanta/json/kept_members.h"
#include "corvanta/json/write.h"
#include "corvanta/text/quoted.h"
#include "corvanta/text/utf8.h"

namespace corvanta::project_registry {
namespace fs = std::filesystem;
using text::format_rfc3339;
using text::is_valid_utf8;
using text::quoted_path;
using text::read_utf8_file;
using text::utf8_lossy;

namespace {

constexpr std::string_view kRegistryFile = "project_registry.json";

// The components that decide whether two paths are the same folder.
struct PathKey {
  // Tells "/a" from "a", whose parts are equal.
  bool absolute = false;
  // Views into the text given to path_key: a key must not outlive that text.
  std::vector<std::string_view> parts;
  friend bool operator==(const PathKey&, const PathKey&) = default;
};

// Splits at slashes and drops empty parts: "/a//b/./" gives absolute with a and b, the same key as
// "/a/b". "./a" keeps its "." and so differs from "a", and ".." is kept as a part, not resolved.
PathKey path_key(std::string_view p) {
  PathKey key;
  key.absolute = !p.empty() && p.front() == '/';
  std::size_t i = 0;
  // Runs up to and including the end, so that the part after the last slash is seen; j + 1 then
  // steps past the end and stops the loop.
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view part = p.substr(i, j - i);
    // a leading "." of a relative path counts; any other "." does not
    if (!part.empty() && (part != "." || i == 0)) key.parts.push_back(part);
    i = j + 1;
  }
  return key;
}

// "/srv/app/" gives "app"; "/", an empty path and "a/.." have no usable last part and give
// "Unknown".
std::string folder_name(std::string_view path) {
  const PathKey key = path_key(path);
  if (key.parts.empty()) return "Unknown";
  std::string_view last = key.parts.back();
  if (last == "." || last == "..") return "Unknown";
  return utf8_lossy(last);
}

Timestamp now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace

fs::path global_dir() {
  try {
    return files::global_dir();
  } catch (const std::exception&) {
    throw Error("Could not determine home directory");
  }
}

fs::path registry_path() { return global_dir() / kRegistryFile; }

ProjectRegistry from_json_text(std::string_view text) {
  auto r = json::read_document(
      text, [](const json::Value& v) { return json::fields::read_or_throw(v, read_project_registry); });
  if (!r) throw Error("Failed to parse project registry", r.error().to_string());
  return std::move(r).value();
}

ProjectRegistry load_project_registry() {
  const fs::path path = registry_path();
  std::optional<json::FileText> file;
  try {
    // a file whose status cannot be read counts as missing
    file = json::read_file_text(path);
  } catch (const std::system_error& e) {
    throw Error("Failed to read project registry: " + quoted_path(path), e.code().message());
  }
  if (!file) return ProjectRegistry{};
  return from_json_text(file->text);
}

std::string to_json_text(const ProjectRegistry& registry) {
  for (const auto& [id, p] : registry.projects) {
    // The path is stored with the bytes it came in, unlike the name, which went through
    // utf8_lossy, so it has to be checked before it goes into JSON.
    if (!is_valid_utf8(p.path)) {
      throw Error("Failed to serialize project registry", "path contains invalid UTF-8 characters");
    }
  }
  std::string out;
  write_project_registry_object(out, registry);
  return json::pretty_text(out);
}

bool same_path(std::string_view a, std::string_view b) { return path_key(a) == path_key(b); }

// Returns the reason for a refusal, or nullopt when the folder may be used. A path that does not
// exist yet can pass, since weakly_canonical resolves the part that exists and keeps the rest.
std::optional<std::string> refused_project_folder(const fs::path& path) {
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(path.empty() ? fs::path(".") : path, ec);
  if (ec) return "The project folder " + quoted_path(path) + " cannot be resolved: " + ec.message();
  if (folder == folder.root_path()) return std::string("The root folder cannot be a project");
  fs::path home;
  try {
    home = files::home_dir();
  } catch (const std::exception&) {
    return std::nullopt;  // no home folder: no daemon folders below it either
  }
  // The folder was resolved through its links, so what it is compared with must be too; where that
  // fails, the path is only tidied as text.
  const auto real = [](const fs::path& p) {
    std::error_code e;
    fs::path r = fs::weakly_canonical(p, e);
    return e ? p.lexically_normal() : r;
  };
  if (folder == real(home)) return std::string("The home folder cannot be a project");
  // whether `outer` is `inner` or one of its parents
  const auto holds = [](const fs::path& outer, const fs::path& inner) {
    // Compares whole components, not characters: "/a/b" holds "/a/b/c" but not "/a/bc".
    auto o = outer.begin(), i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
      if (o->empty()) continue;  // the empty last part of a path that ends in a separator
      if (i == inner.end() || *o != *i) return false;
    }
    return true;
  };
  std::vector<fs::path> own{files::global_dir(), home / ".config" / "corvanta"};
  try {
    own.push_back(files::app_data_dir());
  } catch (const std::exception&) {
  }
  for (const fs::path& dir : own) {
    const fs::path d = real(dir);
    // Both directions count: with ~/.config/corvanta as the daemon's folder, ~/.config is refused
    // because it holds it, and ~/.config/corvanta/x because it lies in it.
    if (holds(folder, d) || holds(d, folder))
      return "A project folder cannot hold or lie in the daemon's own folder " + quoted_path(d);
  }
  return std::nullopt;
}

// Reads git's config line by line and returns the first url of the origin section, in the spelling
// git itself writes. Another section's header ends the search until origin's header comes again,
// so the url of a second remote is not taken.
std::optional<std::string> origin_url(std::string_view config) {
  auto trim = [](std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return std::string_view{};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
  };
  bool in_origin = false;
  std::size_t i = 0;
  while (i <= config.size()) {
    std::size_t j = config.find('\n', i);
    if (j == std::string_view::npos) j = config.size();
    const std::string_view line = trim(config.substr(i, j - i));
    i = j + 1;
    if (line.empty()) continue;
    if (line == "[remote \"origin\"]") {
      in_origin = true;
    } else if (line.front() == '[') {
      in_origin = false;
    } else if (in_origin && line.starts_with("url = ")) {
      return std::string(line.substr(6));
    }
  }
  return std::nullopt;
}

// Returns a reference into the registry, so changes made through it change the registry. A folder
// already known, under any spelling same_path accepts, keeps its id, name and stored path; only
// its opening time and count move on.
ProjectMetadata& register_project(ProjectRegistry& registry, std::string_view path) {
  for (auto& [id, p] : registry.projects) {
    if (!same_path(p.path, path)) continue;
    p.last_opened = now();
    p.open_count += 1;
    auto again = registry.projects.find(id);
    if (again == registry.projects.end()) throw Error("Project disappeared after registration");
    return again->second;
  }

  ProjectMetadata p;
  p.name = folder_name(path);
  const fs::path folder{std::string(path)};
  std::error_code ec;
  // True for a .git folder and for a .git file alike; with ec given, a path that cannot be
  // examined counts as no repository instead of throwing.
  p.is_git_repo = fs::exists(folder / ".git", ec);
  if (p.is_git_repo) {
    try {
      p.git_remote = origin_url(read_utf8_file(folder / ".git" / "config"));
    } catch (const std::system_error&) {
      // a linked worktree's .git is a file, and a config may be unreadable:
      // the project is still a repository, only without a known remote
    }
  }
  p.id = crypto::new_uuid();
  p.created_at = now();
  p.last_opened = now();
  p.open_count = 1;
  p.path = std::string(path);
  // Copied first: p is moved from in the next line, and the id is still needed for the lookup
  // after it.
  const std::string id = p.id;
  registry.projects.insert_or_assign(id, std::move(p));
  auto it = registry.projects.find(id);
  if (it == registry.projects.end()) throw Error("Failed to retrieve newly registered project");
  return it->second;
}

files::UserFile& registry_file() { return files::shared_user_file(registry_path(), "project registry"); }

std::optional<std::string> sync_project_registry(ProjectRegistry& registry) {
  return files::sync_user_file(
      registry_file(), registry,
      [](std::string_view text) {
        try {
          return from_json_text(text);
        } catch (const Error& e) {
          // The parser's Error leaves the callback as a std::runtime_error that carries its full
          // text.
          throw std::runtime_error(e.full());
        }
      },
      ProjectRegistry{});
}

void restore_project_registry(ProjectRegistry& registry) {
  registry_file().forget();
  // When the file does not read, the registry is emptied, so that nothing of the state to be
  // undone stays in memory.
  if (auto bad = sync_project_registry(registry)) registry = ProjectRegistry{};
}

void save_project_registry(const ProjectRegistry& registry) {
  const fs::path dir = global_dir();
  try {
    files::make_private_folder(dir);
  } catch (const std::system_error& e) {
    throw Error("Failed to create global directory: " + quoted_path(dir), e.code().message());
  }
  const fs::path path = registry_path();
  std::string text = to_json_text(registry);
  // what a person put in the file that the registry does not know stays
  if (const auto& original = registry_file().text()) {
    try {
      // The middle argument is the original passed through the registry's own reader and writer.
      // What the original has beyond it is unknown to the registry and is carried into the new
      // text; a project removed from the registry appears in both, so it is not mistaken for such
      // an addition.
      text = json::keep_unknown_members(*original, to_json_text(from_json_text(*original)), text, true);
    } catch (const Error&) {
      // a version that did not read was never taken
    }
  }
  try {
    registry_file().write(text);
  } catch (const std::system_error& e) {
    throw Error("Failed to write project registry: " + quoted_path(path), e.what());
  }
}

}  // namespace corvanta::project_registry
