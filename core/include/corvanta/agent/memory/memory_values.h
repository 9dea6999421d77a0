#pragma once
// The two value types of a project memory and their JSON forms, read by the
// generated Memory reader (memory_records.schema) through read_<type>.

#include <cstdint>
#include <string>
#include <string_view>

#include "corvanta/json/fields.h"
#include "corvanta/json/value.h"

namespace corvanta::agent::memory {

// What kind of fact a memory holds, in this order.
enum class MemoryCategory : std::uint8_t {
  TechStack,
  CodingPattern,
  UserPreference,
  Architecture,
  Convention,
  Debugging
};

// "TechStack", ... as written in the file and in MemoryExtracted events.
std::string_view category_name(MemoryCategory category);

// Where a memory came from. session_id belongs to AutoExtracted, original
// and correction to UserCorrection; ManualEntry carries nothing.
struct MemorySource {
  enum class Kind : std::uint8_t { AutoExtracted, ManualEntry, UserCorrection };
  Kind kind = Kind::ManualEntry;
  std::string session_id;
  std::string original;
  std::string correction;
  bool operator==(const MemorySource&) const = default;

  static MemorySource manual() { return {}; }
  static MemorySource auto_extracted(std::string session_id) {
    return {Kind::AutoExtracted, std::move(session_id), {}, {}};
  }
  static MemorySource user_correction(std::string original, std::string correction) {
    return {Kind::UserCorrection, {}, std::move(original), std::move(correction)};
  }
};

// A name, or {"Name": null}; any other name or shape is an error.
bool read_memory_category(const json::Value& v, MemoryCategory& out, json::fields::Failure& err);
void write_memory_category(std::string& out, MemoryCategory category);
// "ManualEntry" or {"ManualEntry": null}; {"AutoExtracted": {...} | [...]};
// {"UserCorrection": {...} | [...]}. Inner objects need both fields, skip
// unknown keys and refuse a repeated one.
bool read_memory_source(const json::Value& v, MemorySource& out, json::fields::Failure& err);
void write_memory_source(std::string& out, const MemorySource& source);

}  // namespace corvanta::agent::memory
