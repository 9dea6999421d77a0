#pragma once
// What the findings command files share and nobody else needs.

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "reviewer/findings/findings_commands.h"

namespace SQLite {
class Database;
}
namespace corvanta::database {
class StateDatabase;
}

namespace corvanta::desktop::reviewer::findings {

// Runs body in one transaction under the handle's lock; any failure that is
// not a FindingsCommandError becomes Database with its text.
void in_transaction(database::StateDatabase& db, const std::function<void(SQLite::Database&)>& body);

// Runs a command's body; a failure that is not a FindingsCommandError (a
// thread, memory or process-runner failure) becomes Internal with its text,
// so the front end always gets one of the seven kinds.
template <class Body>
std::string guarded(Body body) {
  try {
    return body();
  } catch (const FindingsCommandError&) {
    throw;
  } catch (const std::exception& e) {
    throw FindingsCommandError::internal(e.what());
  }
}

}  // namespace corvanta::desktop::reviewer::findings
