#include "deploy/upload_walk.h"

#include <fmt/format.h>

#include <limits>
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

std::vector<UploadFile> walk_upload_files(const fs::path& deploy_folder, std::uint64_t max_bytes) {
  struct Folder {
    fs::path path;
    std::string relative;  // "" for the deploy folder itself
  };
  std::vector<UploadFile> out;
  std::vector<Folder> stack{{deploy_folder, {}}};
  std::uint64_t total = 0;
  while (!stack.empty()) {
    Folder folder = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder.path, ec);
    if (ec) throw DeployError(fmt::format("Failed to read directory: {}", folder.path.string()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& entry = it->path();
      const std::string raw = entry.filename().string();
      if (raw.starts_with('.') || raw == "node_modules") continue;
      // the entry itself, never what a link points to: a link out of the
      // project would publish whatever it reaches
      const fs::file_status status = it->symlink_status(ec);
      if (ec) throw DeployError(fmt::format("{}: {}", entry.string(), ec.message()));
      const std::string name = text::utf8_lossy(raw);
      const std::string relative = folder.relative.empty() ? name : folder.relative + "/" + name;
      if (fs::is_directory(status)) {
        stack.push_back({entry, relative});
      } else if (fs::is_regular_file(status)) {
        const std::uint64_t size = it->file_size(ec);
        if (ec) throw DeployError(fmt::format("{}: {}", entry.string(), ec.message()));
        total += size;
        out.push_back({relative, entry, size});
      }
    }
    if (ec) throw DeployError(fmt::format("{}: {}", folder.path.string(), ec.message()));
  }
  if (out.empty()) throw DeployError(fmt::format("No files found in deploy directory: {}", deploy_folder.string()));
  if (total > max_bytes) throw DeployError(fmt::format("Deploy folder too large: {} bytes (limit {})", total, max_bytes));
  return out;
}

std::string read_upload_file(const UploadFile& file, std::string_view what) {
  try {
    return files::read_regular(file.local, std::numeric_limits<std::size_t>::max());
  } catch (const std::system_error&) {
    throw DeployError(fmt::format("{}: {}", what, file.local.string()));
  }
}

}  // namespace corvanta::daemon::deploy
