/*
 * Carries members that a read and write of a JSON document would lose into its newly written text.
 * A member of the original that is absent from the round trip is one the program does not know,
 * and it is copied over. restore() walks the three trees side by side, and keep_unknown_members()
 * parses the texts and prints the result.
 */
#include "corvanta/json/kept_members.h"

#include "corvanta/json/parse.h"
#include "corvanta/json/value.h"
#include "corvanta/json/write.h"

namespace corvanta::json {

namespace {

Value* member_of(Value& object, std::string_view name) {
  for (auto& m : object.as_object())
    if (m.name == name) return &m.value;
  return nullptr;
}

const std::string* id_of(const Value& v) {
  if (!v.is_object()) return nullptr;
  const Value* id = v.find("id");
  return id && id->is_string() ? &id->as_string() : nullptr;
}

template <class V>
V* element_with_id(std::conditional_t<std::is_const_v<V>, const Array, Array>& list, const std::string& id) {
  for (auto& e : list)
    if (const std::string* other = id_of(e); other && *other == id) return &e;
  return nullptr;
}

// Puts back into `out` what `original` holds and `trip` lacks; true when
// anything was put back. The depth is that of a file that parsed.
bool restore(const Value& original, const Value& trip, Value& out) {
  bool changed = false;
  if (original.is_object() && trip.is_object() && out.is_object()) {
    for (const auto& m : original.as_object()) {
      const Value* in_trip = trip.find(m.name);
      // Looked up again for each member, because push_back below may move the members and leave
      // older pointers dangling.
      Value* in_out = member_of(out, m.name);
      // With x only in the original, a changed from 1 to 5 and x: 2 come out as a: 5, x: 2. A
      // member the round trip has but the output lacks was removed on purpose and stays away.
      if (in_trip == nullptr) {
        if (in_out == nullptr) {
          out.as_object().push_back(m);
          changed = true;
        }
      } else if (in_out != nullptr) {
        // restore() stands first so that it still runs once changed is true.
        changed = restore(m.value, *in_trip, *in_out) || changed;
      }
    }
  } else if (original.is_array() && trip.is_array() && out.is_array()) {
    // Elements are paired by their string id, not by position, so reordering does no harm. Those
    // without an id are passed over, and a removed element is not brought back.
    for (const auto& e : original.as_array()) {
      const std::string* id = id_of(e);
      if (id == nullptr) continue;
      const Value* in_trip = element_with_id<const Value>(trip.as_array(), *id);
      Value* in_out = element_with_id<Value>(out.as_array(), *id);
      if (in_trip != nullptr && in_out != nullptr) changed = restore(e, *in_trip, *in_out) || changed;
    }
  }
  return changed;
}

}  // namespace

std::string keep_unknown_members(std::string_view original, std::string_view round_trip, std::string_view written,
                                 bool pretty) {
  auto o = parse(original);
  auto t = parse(round_trip);
  auto w = parse(written);
  if (!o || !t || !w) return std::string(written);
  Value out = std::move(*w);
  // The written text is returned untouched when nothing was put back, so pretty matters only for a
  // changed tree.
  if (!restore(*o, *t, out)) return std::string(written);
  return to_string(out, pretty ? Style::pretty : Style::compact);
}

}  // namespace corvanta::json
