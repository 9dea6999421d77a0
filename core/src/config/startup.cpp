#include "corvanta/config/startup.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include <date/date.h>
#include <fmt/format.h>

#include "corvanta/files/files.h"
#include "corvanta/files/user_file.h"
#include "corvanta/log/log.h"

namespace corvanta::config {
namespace fs = std::filesystem;
namespace pr = project_registry;

namespace {

// These lines belong to the daemon's start-up routine.
spdlog::logger& lg() { return log::logger("corvanta_daemon::main"); }

// The file's path, or nothing when no home folder is known.
template <class F>
std::optional<fs::path> path_of(F&& path) {
  try {
    return path();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether a load failed on the file itself (it exists but cannot be read or
// parsed), as opposed to a missing home folder or a failed first write.
bool file_is_there(const std::optional<fs::path>& path) {
  std::error_code ec;
  return path && fs::exists(fs::symlink_status(*path, ec)) && !ec;
}

// Keeps the user's data before the component starts empty: the first later
// save would otherwise replace the file that failed to load.
// The lists then say where it went, until a change writes the file anew.
void keep_broken_file(const fs::path& path, files::UserFile& keeper, std::string_view why) {
  try {
    const fs::path copy = move_aside(path);
    lg().warn("The file that failed to load was moved to {}", copy.string());
    keeper.set_note(
        fmt::format("The {} {} could not be read at start ({}); it was kept as {} and the daemon started "
                    "without it: mend it and move it back, or go on with a new one",
                    keeper.what(), path.string(), why, copy.string()));
  } catch (const std::exception& e) {
    lg().warn("Could not move {} aside: {}; the next save will replace it", path.string(), e.what());
  }
}

// A write of the file that was killed left a whole copy of it (for
// providers.json, API keys) in a temporary file beside it: removed before the
// file is read. A folder that cannot be listed is skipped.
void remove_stale_temporaries(const std::optional<fs::path>& path) {
  if (!path) return;
  for (const fs::path& stale : files::remove_stale_temporaries(*path)) {
    lg().warn("Removed {} left by an interrupted write", stale.string());
  }
}

}  // namespace

fs::path move_aside(const fs::path& file) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string stamp = date::format("%Y%m%dT%H%M%SZ", now);
  const std::string base = file.filename().string() + ".bak." + stamp;
  for (int n = 0;; ++n) {
    const fs::path copy = file.parent_path() / (n == 0 ? base : fmt::format("{}-{}", base, n));
    // link then unlink never replaces an earlier copy of the same second
    if (::link(file.c_str(), copy.c_str()) == 0) {
      if (::unlink(file.c_str()) != 0) {
        const int err = errno;
        ::unlink(copy.c_str());
        throw std::system_error(err, std::generic_category(), file.string());
      }
      return copy;
    }
    if (errno == EEXIST) continue;
    // a folder, or a file system without hard links: rename to a free name
    std::error_code ec;
    if (fs::exists(fs::symlink_status(copy, ec))) continue;
    fs::rename(file, copy);
    return copy;
  }
}

StartupFiles load_startup_files() {
  StartupFiles out;
  remove_stale_temporaries(path_of(pr::registry_path));
  remove_stale_temporaries(path_of(pr::colors_path));
  remove_stale_temporaries(path_of(provider_config_path));

  pr::ProjectRegistry registry;
  try {
    registry = pr::load_project_registry();
  } catch (const pr::Error& e) {
    lg().warn(
        "Failed to load project registry from ~/.corvanta/project_registry.json: {}. Starting with an empty registry.",
        e.what());
    if (auto path = path_of(pr::registry_path); file_is_there(path))
      keep_broken_file(*path, pr::registry_file(), e.full());
    lg().warn("To fix: delete or repair ~/.corvanta/project_registry.json");
    registry = pr::ProjectRegistry{};
  }
  out.project_registry = std::make_shared<runtime::RwLock<pr::ProjectRegistry>>(std::move(registry));

  pr::ProjectColorsStore colors;
  try {
    colors = pr::load_project_colors();
  } catch (const pr::Error& e) {
    lg().warn("Failed to load project colors from ~/.corvanta/project_colors.json: {}. Starting fresh.", e.what());
    if (auto path = path_of(pr::colors_path); file_is_there(path)) keep_broken_file(*path, pr::colors_file(), e.full());
    lg().warn("To fix: delete or repair ~/.corvanta/project_colors.json");
    colors = pr::ProjectColorsStore{};
  }
  out.project_colors = std::make_shared<runtime::RwLock<pr::ProjectColorsStore>>(std::move(colors));

  ProviderConfig providers;
  // a missing file is written with the default by the load: only a file
  // that was there before can be the broken one
  const std::optional<fs::path> provider_path = path_of(provider_config_path);
  const bool existed = file_is_there(provider_path);
  try {
    providers = load_provider_config();
  } catch (const Error& e) {
    lg().warn("Failed to load provider config from ~/.corvanta/providers.json: {}. Starting fresh.", e.what());
    if (existed) keep_broken_file(*provider_path, provider_config_file(), e.what());
    lg().warn("To fix: delete or repair ~/.corvanta/providers.json");
    providers = default_provider_config();
  }
  out.provider_config = std::make_shared<runtime::RwLock<ProviderConfig>>(std::move(providers));

  {
    // the registry's lock first, as every caller that takes both does
    auto reg = out.project_registry->read();
    auto prov = out.provider_config->read();
    out.project_count = reg->projects.size();
    out.provider_count = prov->providers.size();
    lg().info("Loaded {} projects, {} providers", out.project_count, out.provider_count);
  }
  return out;
}

}  // namespace corvanta::config
