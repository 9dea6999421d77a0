#pragma once
// The numbered steps of the orchestration database's schema.

#include <span>
#include <string_view>

#include "corvanta/sqlite/sqlite.h"

namespace corvanta::persistence {

std::span<const sqlite::Migration> orchestration_migrations();

// What the steps above make of a new file, as one script (made from them
// at build time, for MigrationOptions::new_file_script).
std::string_view new_file_script();

}  // namespace corvanta::persistence
