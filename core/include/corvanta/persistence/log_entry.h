#pragma once
// The lines of a bot's log files: one JSON object per line, read strictly
// (the bot log reader skips what does not read).

#include <string_view>

#include "corvanta/json/error.h"
#include "corvanta/persistence/log_entry_records.h"

namespace corvanta::persistence {

// One line as a LogEntry: members in any order, unknown ones ignored, none
// twice; `level` exactly one of "debug", "info", "warn", "error" (or that
// name as the only key of an object holding null); `timestamp` any RFC 3339
// time, held in UTC; `data` missing or null is none. The error says why and
// where.
json::Result<LogEntry> read_log_entry(std::string_view line);

}  // namespace corvanta::persistence
