#pragma once
// The daemon's start-up loading of the project registry, the project colours
// and the provider configuration, each with its fallback: a missing file is
// no failure; a file that cannot be read or parsed is moved aside (to
// <name>.bak.<UTC time>) and the component starts empty or with its default,
// with warnings that name the problem, the copy and the fix.

#include <cstddef>
#include <filesystem>
#include <memory>

#include "corvanta/config/providers.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/project_registry/project_colors.h"
#include "corvanta/project_registry/project_registry.h"

namespace corvanta::config {

struct StartupFiles {
  std::shared_ptr<runtime::RwLock<project_registry::ProjectRegistry>> project_registry;
  std::shared_ptr<runtime::RwLock<project_registry::ProjectColorsStore>> project_colors;
  std::shared_ptr<runtime::RwLock<ProviderConfig>> provider_config;
  std::size_t project_count = 0;
  std::size_t provider_count = 0;
};

// Removes the temporary files that interrupted writes of the three files
// left, loads the files in this order and logs "Loaded {} projects, {}
// providers" (target corvanta_daemon::main). Never throws for a file.
StartupFiles load_startup_files();

// Moves a file that failed to load to <name>.bak.<YYYYMMDDTHHMMSSZ> in the
// same folder (a suffix -1, -2, ... when that name is taken) and returns the
// copy's path. Throws std::system_error when it cannot.
std::filesystem::path move_aside(const std::filesystem::path& file);

}  // namespace corvanta::config
