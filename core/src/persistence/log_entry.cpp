/*
 * Parses one line as a JSON document and converts it through the read_log_entry overload for
 * values.
 */
#include "corvanta/persistence/log_entry.h"

#include "corvanta/json/file.h"

namespace corvanta::persistence {

json::Result<LogEntry> read_log_entry(std::string_view line) {
  return json::read_document(line, [](const json::Value& v) { return json::fields::read_or_throw(v, &read_log_entry); });
}

}  // namespace corvanta::persistence
