/*
 * Gives JSON values number conversion, member lookup, equality and a canonical form with sorted,
 * unique names.
 */
#include <algorithm>

#include "corvanta/json/value.h"

namespace corvanta::json {

double Value::to_f64() const {
  switch (kind()) {
    case Kind::u64: return static_cast<double>(as_u64());
    case Kind::i64: return static_cast<double>(as_i64());
    // Assumes an f64, so callers check is_number() first, as read_f64 does. Integers above 2^53
    // may be rounded: 9007199254740993 becomes 9007199254740992.
    default: return as_f64();
  }
}

const Value* Value::find(std::string_view name) const noexcept {
  if (!is_object()) return nullptr;
  for (const Member& m : std::get<Object>(data_))
    if (m.name == name) return &m.value;
  return nullptr;
}

// Scans to the end so that the last duplicate wins, in line with canonical: for {"a":1,"a":2} this
// finds 2, while find gives 1.
const Value* Value::find_last(std::string_view name) const noexcept {
  if (!is_object()) return nullptr;
  const Value* found = nullptr;
  for (const Member& m : std::get<Object>(data_))
    if (m.name == name) found = &m.value;
  return found;
}

bool operator==(const Value& a, const Value& b) noexcept { return a.data_ == b.data_; }

Value canonical(Value v) {
  if (v.is_array()) {
    for (Value& e : v.as_array()) e = canonical(std::move(e));
  } else if (v.is_object()) {
    Object& o = v.as_object();
    // stable: of equal names the one written last ends up last, and wins
    std::stable_sort(o.begin(), o.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
    Object out;
    out.reserve(o.size());
    for (std::size_t i = 0; i < o.size(); ++i) {
      // Equal names are neighbours after the sort, so skipping all but the last of a run turns
      // {"b":1,"a":2,"a":3} into {"a":3,"b":1}. Dropped values are never recursed into.
      if (i + 1 < o.size() && o[i + 1].name == o[i].name) continue;
      o[i].value = canonical(std::move(o[i].value));
      out.push_back(std::move(o[i]));
    }
    o = std::move(out);
  }
  return v;
}

}  // namespace corvanta::json
