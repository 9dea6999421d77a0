#pragma once
// The state database's migration steps, in ascending order. Later steps of
// other subsystems join this list.

#include <span>
#include <string_view>

#include "corvanta/sqlite/sqlite.h"

namespace corvanta::database {

std::span<const sqlite::Migration> migrations();

// What the steps above make of a new file, as one script (made from them
// at build time, for MigrationOptions::new_file_script).
std::string_view new_file_script();

}  // namespace corvanta::database
