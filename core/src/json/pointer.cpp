/*
 * Walks a JSON value along a slash-separated path, one object member or array element per step,
 * and returns a pointer into that same tree, or null once a step has no match.
 */
#include "corvanta/json/pointer.h"

#include <algorithm>
#include <string>

namespace corvanta::json {

const Value* pointer(const Value& value, std::string_view path) noexcept {
  if (!path.empty() && path.front() != '/') return nullptr;
  const Value* at = &value;
  while (at != nullptr && !path.empty()) {
    // Here path always starts with a slash, so "/a/" takes a second step for the empty name.
    path.remove_prefix(1);
    const std::size_t end = std::min(path.find('/'), path.size());
    const std::string_view raw = path.substr(0, end);
    path.remove_prefix(end);
    if (at->is_object()) {
      std::string name;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '~') {
          name += raw[i];
        } else if (i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
          name += raw[++i] == '0' ? '~' : '/';
        } else {
          return nullptr;
        }
      }
      at = at->find_last(name);
    } else if (at->is_array()) {
      const bool digits =
          !raw.empty() && std::all_of(raw.begin(), raw.end(), [](char c) { return c >= '0' && c <= '9'; });
      // "01" finds nothing. At most 19 digits keeps the sum within 64 bits: 9999999999999999999 is
      // below 18446744073709551615.
      if (!digits || (raw.size() > 1 && raw.front() == '0') || raw.size() > 19) return nullptr;
      std::size_t index = 0;
      for (char c : raw) index = index * 10 + static_cast<std::size_t>(c - '0');
      const Array& a = at->as_array();
      at = index < a.size() ? &a[index] : nullptr;
    } else {
      return nullptr;
    }
  }
  return at;
}

}  // namespace corvanta::json
