#pragma once
// The JSON forms of the value types that the orchestration records share:
// error codes by name, UTC times as RFC 3339 text ("+00:00", fraction only
// when not zero) and file paths as strings. The generated record readers
// and writers call these by name (read_<type>, write_<type>).

#include <filesystem>
#include <string>

#include "corvanta/json/fields.h"
#include "corvanta/json/value.h"
#include "corvanta/persistence/error.h"
#include "corvanta/text/rfc3339.h"

namespace corvanta::persistence {

using UtcTime = text::Timestamp;
using FsPath = std::filesystem::path;

// The time text the orchestration stores write: "2026-01-02T03:04:05.250+00:00".
std::string format_utc_time(UtcTime t);

bool read_error_code(const json::Value& v, ErrorCode& out, json::fields::Failure& err);
void write_error_code(std::string& out, ErrorCode code);
bool read_utc_time(const json::Value& v, UtcTime& out, json::fields::Failure& err);
void write_utc_time(std::string& out, UtcTime t);
// A path is a JSON string; one that is not valid UTF-8 must be refused
// before writing (path_is_writable).
bool read_fs_path(const json::Value& v, FsPath& out, json::fields::Failure& err);
void write_fs_path(std::string& out, const FsPath& p);
bool path_is_writable(const FsPath& p);

}  // namespace corvanta::persistence
