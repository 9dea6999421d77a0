#pragma once
// What the phase-3 command files share and nobody else needs.

#include <cstddef>
#include <functional>
#include <string_view>

namespace SQLite {
class Database;
}
namespace corvanta::database {
class StateDatabase;
}

namespace corvanta::desktop::reviewer_phase3_commands {

// Unicode scalar values of valid UTF-8 text.
std::size_t char_count(std::string_view s);

// Runs body in one transaction under the handle's lock; any failure that is
// not a Phase3Error becomes Database with its text.
void in_transaction(database::StateDatabase& db, const std::function<void(SQLite::Database&)>& body);

}  // namespace corvanta::desktop::reviewer_phase3_commands
