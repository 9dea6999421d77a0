#include "deploy/upload_walk.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <set>
#include <system_error>

#include "corvanta/files/files.h"
#include "corvanta/text/utf8.h"
#include "deploy/deploy.h"

namespace corvanta::daemon::deploy {

namespace fs = std::filesystem;

fs::path choose_deploy_folder(const std::string& project_path, std::initializer_list<std::string_view> build_folders) {
  const fs::path project(project_path);
  std::error_code ec;
  if (project_path.empty() || !fs::is_directory(project, ec))
    throw DeployError(fmt::format("Project path does not exist: {}", project_path));
  for (std::string_view name : build_folders) {
    const fs::path candidate = project / name;
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return project;
}

namespace {

// Whether `path` (made absolute and free of links) lies inside `root` (the same).
bool lies_inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing "/" of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::vector<UploadFile> walk_upload_files(const fs::path& deploy_folder, std::uint64_t max_bytes, LinkMode links) {
  struct Folder {
    fs::path path;
    std::string relative;  // "" for the deploy folder itself
  };
  std::vector<UploadFile> out;
  std::vector<Folder> stack{{deploy_folder, {}}};
  std::uint64_t total = 0;
  // what a followed link may reach, and the folders entered so far
  std::error_code ec;
  const fs::path root = links == LinkMode::follow_inside ? fs::canonical(deploy_folder, ec) : fs::path();
  if (ec) throw DeployError(fmt::format("Failed to read directory: {}", deploy_folder.string()));
  std::set<std::pair<dev_t, ino_t>> entered;
  const auto first_entry = [&](const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return false;
    return entered.emplace(st.st_dev, st.st_ino).second;
  };
  if (links == LinkMode::follow_inside) first_entry(deploy_folder);
  while (!stack.empty()) {
    Folder folder = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(folder.path, ec);
    if (ec) throw DeployError(fmt::format("Failed to read directory: {}", folder.path.string()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& entry = it->path();
      const std::string raw = entry.filename().string();
      if (raw.starts_with('.') || raw == "node_modules") continue;
      fs::file_status status = it->symlink_status(ec);
      if (ec) throw DeployError(fmt::format("{}: {}", entry.string(), ec.message()));
      if (fs::is_symlink(status)) {
        // a link out of the project would publish whatever it reaches
        if (links == LinkMode::skip) continue;
        const fs::path target = fs::canonical(entry, ec);
        if (ec || !lies_inside(target, root)) {
          ec.clear();
          continue;
        }
        status = fs::status(target, ec);
        if (ec) {
          ec.clear();
          continue;
        }
      }
      const std::string name = text::utf8_lossy(raw);
      const std::string relative = folder.relative.empty() ? name : folder.relative + "/" + name;
      if (fs::is_directory(status)) {
        if (links == LinkMode::follow_inside && !first_entry(entry)) continue;
        stack.push_back({entry, relative});
      } else if (fs::is_regular_file(status)) {
        const std::uint64_t size = fs::file_size(entry, ec);
        if (ec) throw DeployError(fmt::format("{}: {}", entry.string(), ec.message()));
        total += size;
        // stop here: the rest of a huge tree need not be walked to know it is too big
        if (total > max_bytes)
          throw DeployError(fmt::format("Deploy folder too large: {} bytes (limit {})", total, max_bytes));
        out.push_back({relative, entry, size});
      }
    }
    if (ec) throw DeployError(fmt::format("{}: {}", folder.path.string(), ec.message()));
  }
  if (out.empty()) throw DeployError(fmt::format("No files found in deploy directory: {}", deploy_folder.string()));
  return out;
}

std::string read_upload_file(const UploadFile& file, std::string_view what, std::uint64_t max_bytes) {
  try {
    return files::read_regular(file.local, static_cast<std::size_t>(max_bytes));
  } catch (const std::system_error&) {
    throw DeployError(fmt::format("{}: {}", what, file.local.string()));
  }
}

}  // namespace corvanta::daemon::deploy
