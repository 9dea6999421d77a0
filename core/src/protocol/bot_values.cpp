#include "corvanta/protocol/bot_values.h"

#include <array>

#include "protocol/value_access.h"

namespace corvanta::protocol {
namespace {

// A one-key object whose value is {} stands for the bare name in messages;
// the stored definition's readers then see the name alone.
const json::Value& unit_form(const json::Value& v, json::Value& named) {
  if (!v.is_object() || v.as_object().size() != 1) return v;
  const auto& m = v.as_object()[0];
  if (!m.value.is_object() || !m.value.as_object().empty()) return v;
  named = json::Value(std::string(m.name));
  return named;
}

bool string_or_map(const json::Value& v, std::string& err) {
  if (v.is_string() || v.is_object()) return true;
  err = detail::field_invalid_type(v, "string or map");
  return false;
}

// A value list of the stored definition, by the names its own writer writes.
template <class E, std::size_t N>
bool read_unit(const json::Value& v, E& out, std::string& err) {
  if (!string_or_map(v, err)) return false;
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = bots::to_string(static_cast<E>(i));
  json::Value named;
  std::size_t i = 0;
  if (!detail::read_unit_enum(unit_form(v, named), names, i, err)) return false;
  out = static_cast<E>(i);
  return true;
}

template <class T>
bool read_by(const json::Value& v, T& out, std::string& err,
             bool (*read)(const json::Value&, T&, json::fields::Failure&)) {
  json::fields::Failure f;
  if (read(v, out, f)) return true;
  err = std::move(f.text);
  return false;
}

}  // namespace

bool read_value(const json::Value& v, BotEngineKind& out, std::string& err) {
  return read_by<BotEngineKind>(v, out, err, &bots::read_bot_engine_kind);
}

bool read_value(const json::Value& v, BotRole& out, std::string& err) {
  if (!string_or_map(v, err)) return false;
  json::Value named;
  const json::Value& form = unit_form(v, named);
  // {"custom":{}} is not a custom role without text: the reader says so
  const bool custom = v.is_object() && v.as_object().size() == 1 && v.as_object()[0].name == "custom";
  return read_by<BotRole>(custom ? v : form, out, err, &bots::read_bot_role);
}

bool read_value(const json::Value& v, BotStatus& out, std::string& err) { return read_unit<BotStatus, 9>(v, out, err); }
bool read_value(const json::Value& v, CageLevel& out, std::string& err) { return read_unit<CageLevel, 3>(v, out, err); }
bool read_value(const json::Value& v, NetworkMode& out, std::string& err) {
  return read_unit<NetworkMode, 3>(v, out, err);
}
bool read_value(const json::Value& v, FilesystemMode& out, std::string& err) {
  return read_unit<FilesystemMode, 3>(v, out, err);
}
bool read_value(const json::Value& v, ContentStatus& out, std::string& err) {
  return read_unit<ContentStatus, 5>(v, out, err);
}

void write_value(std::string& out, const BotEngineKind& e) { bots::write_bot_engine_kind(out, e); }
void write_value(std::string& out, const BotRole& r) { bots::write_bot_role(out, r); }
void write_value(std::string& out, BotStatus s) { detail::write_string(out, bots::to_string(s)); }
void write_value(std::string& out, CageLevel c) { detail::write_string(out, bots::to_string(c)); }
void write_value(std::string& out, NetworkMode m) { detail::write_string(out, bots::to_string(m)); }
void write_value(std::string& out, FilesystemMode m) { detail::write_string(out, bots::to_string(m)); }
void write_value(std::string& out, ContentStatus s) { detail::write_string(out, bots::to_string(s)); }

}  // namespace corvanta::protocol
