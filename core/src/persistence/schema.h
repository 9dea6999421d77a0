#pragma once
// The numbered steps of the orchestration database's schema.

#include <span>

#include "corvanta/sqlite/sqlite.h"

namespace corvanta::persistence {

std::span<const sqlite::Migration> orchestration_migrations();

}  // namespace corvanta::persistence
