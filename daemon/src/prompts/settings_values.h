#pragma once
// What the chat folders, cowork and the prompt library share: reading a
// stored list of records, and the answers of a changing request whose
// stored value does not read or whose write fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "corvanta/json/fields.h"
#include "corvanta/json/parse.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::daemon::prompts {

// A JSON array of records, each read by `read` (a generated
// read_<record>_data). False with the reader's text when the text, or any
// one element, does not read; `out` is then empty.
template <class Record, class Read>
bool read_record_list(std::string_view text, Read read, std::vector<Record>& out, std::string& err) {
  out.clear();
  auto doc = json::parse(text);
  if (!doc) {
    err = doc.error().to_string();
    return false;
  }
  if (!doc.value().is_array()) {
    err = json::fields::invalid_type(doc.value(), "a sequence");
    return false;
  }
  for (const json::Value& v : doc.value().as_array()) {
    Record r;
    if (!read(v, r, err)) {
      out.clear();
      return false;
    }
    out.push_back(std::move(r));
  }
  return true;
}

// The same of a stored value; a missing value is empty.
template <class Record, class Read>
bool read_record_list(const std::optional<std::string>& stored, Read read, std::vector<Record>& out, std::string& err) {
  if (!stored) {
    out.clear();
    return true;
  }
  return read_record_list(std::string_view(*stored), read, out, err);
}

// The compact JSON array of records, each written by `write` (a generated
// write_<record>_data_object).
template <class Record, class Write>
std::string write_record_list(const std::vector<Record>& list, Write write) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    write(out, list[i]);
  }
  return out + "]";
}

// Going on from empty would erase what the value still holds: a changing
// request refuses instead and leaves it untouched.
inline protocol::WsResponse unreadable_setting(std::string_view key, std::string_view why) {
  return protocol::error_response(500, fmt::format("Stored setting '{}' cannot be read: {}", key, why), true);
}

inline protocol::WsResponse failed_save(std::string_view key, std::string_view why) {
  return protocol::error_response(500, fmt::format("Failed to save setting '{}': {}", key, why), true);
}

}  // namespace corvanta::daemon::prompts
