#pragma once
// The state database's migration steps, in ascending order. Later steps of
// other subsystems join this list.

#include <span>

#include "corvanta/sqlite/sqlite.h"

namespace corvanta::database {

std::span<const sqlite::Migration> migrations();

}  // namespace corvanta::database
