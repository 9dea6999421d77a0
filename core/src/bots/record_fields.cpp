// The hand-written field types of BotConfig.

#include "corvanta/bots/record_fields.h"

#include <array>
#include <string_view>

#include "corvanta/json/error.h"
#include "corvanta/text/utf8.h"

namespace corvanta::bots {

namespace fields = json::fields;

namespace {

// Positions in these tables carry meaning. A role's or source's index is cast straight to its Kind
// and back when writing, so "builder" at index 1 is the role kind numbered 1. Reordering a table
// without its enum would silently change what stored configs mean. For engines, index 0 selects
// the sidekick branch.
constexpr std::array<std::string_view, 2> kEngineKinds = {"sidekick", "custom"};
constexpr std::array<std::string_view, 8> kRoles = {"storyteller", "builder", "launcher", "marketing",
                                                    "community",   "monitor", "analyst",  "custom"};
constexpr std::array<std::string_view, 7> kSources = {"recent_commits", "active_tasks",   "repo_map", "chat_summary",
                                                      "specific_files", "project_readme", "changelog"};

template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

bool read_string_field(const json::Value& v, std::string& out, fields::Failure& err) {
  // The right-hand side runs only when the read fails: it ties the message already in err to this
  // value and makes the result false.
  return fields::read_string(v, out, err.text) || fields::failed_at(v, err);
}

bool read_u16_field(const json::Value& v, std::uint16_t& out, fields::Failure& err) {
  return fields::read_u16(v, out, err.text) || fields::failed_at(v, err);
}

bool read_path_list(const json::Value& v, std::vector<FsPath>& out, fields::Failure& err) {
  if (!v.is_array()) return fields::fail_at(v, err, fields::field_invalid_type(v, "a sequence"));
  // Cleared only after the type check, so a value that is no array leaves the list as it was. A
  // bad element later on leaves the paths read before it in place.
  out.clear();
  for (const json::Value& e : v.as_array()) {
    FsPath p;
    if (!read_fs_path(e, p, err)) return false;
    out.push_back(std::move(p));
  }
  return true;
}

// An internally tagged object: the tag's value among all members, the
// other members held back for the variant's own reading.
bool read_tag(const json::Value& v, std::string_view tag, std::span<const std::string_view> names, std::size_t& index,
              fields::Failure& err) {
  // Callers check is_object first; this function relies on it.
  const auto& members = v.as_object();
  const json::Value* found = nullptr;
  // The scan goes on after a match so that a repeated tag is refused even when both values agree:
  // a second "kind" fails at the end of its key. The tag may stand anywhere among the members.
  for (std::size_t m = 0; m < members.size(); ++m) {
    if (members[m].name != tag) continue;
    if (found != nullptr) return fields::fail(err, fields::duplicate_field(tag), fields::member_key_end(v, m));
    found = &members[m].value;
  }
  // An absent tag has no position of its own, so the error points to the end of the object.
  if (found == nullptr) return fields::fail(err, fields::missing_field(tag), v.end());
  if (!found->is_string())
    return fields::fail_at(*found, err, fields::field_invalid_type(*found, "variant identifier"));
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == found->as_string()) {
      index = i;
      return true;
    }
  return fields::fail_at(*found, err, json::unknown_variant(found->as_string(), names));
}

// One member of a variant among the held-back ones: none twice.
const json::Value* member(const json::Value& v, std::string_view name, bool& duplicate, std::size_t& key_end) {
  const json::Value* found = nullptr;
  const auto& members = v.as_object();
  for (std::size_t m = 0; m < members.size(); ++m) {
    if (members[m].name != name) continue;
    // A repeat is reported through the two out parameters, with the key's end for the error
    // position. The caller must look at duplicate before using the pointer, which still names the
    // first occurrence.
    if (found != nullptr) {
      duplicate = true;
      key_end = fields::member_key_end(v, m);
      return found;
    }
    found = &members[m].value;
  }
  return found;
}

template <class F>
bool read_member(const json::Value& v, std::string_view name, bool required, fields::Failure& err, F&& read) {
  bool duplicate = false;
  std::size_t key_end = 0;
  const json::Value* m = member(v, name, duplicate, key_end);
  // Duplicates are refused before presence is considered, so an optional member may be absent but
  // not given twice.
  if (duplicate) return fields::fail(err, fields::duplicate_field(name), key_end);
  // An absent optional member counts as success and the reader is not called, so the target keeps
  // the value it had before.
  if (m == nullptr) return required ? fields::fail(err, fields::missing_field(name), v.end()) : true;
  return read(*m);
}

}  // namespace

bool read_fs_path(const json::Value& v, FsPath& out, fields::Failure& err) {
  std::string s;
  if (!read_string_field(v, s, err)) return false;
  // Assigned only after the string was read, so a failure leaves the caller's path unchanged.
  out = FsPath(std::move(s));
  return true;
}

void write_fs_path(std::string& out, const FsPath& p) { fields::write_string(out, p.string()); }

bool read_bot_engine_kind(const json::Value& v, BotEngineKind& out, fields::Failure& err) {
  if (!v.is_object()) return fields::fail_at(v, err, fields::invalid_type(v, "internally tagged enum BotEngineKind"));
  std::size_t kind = 0;
  if (!read_tag(v, "kind", kEngineKinds, kind, err)) return false;
  // Reset before filling, so a reused record keeps nothing of its former variant. This comes after
  // the tag is known: a bad tag leaves the old value intact, while a bad member leaves a partly
  // filled one.
  out = BotEngineKind{};
  if (kind == 0) {
    out.kind = BotEngineKind::Kind::Sidekick;
    return read_member(v, "version", false, err, [&](const json::Value& m) {
      // A null version and an absent one both leave the field unset.
      if (m.is_null()) return true;
      std::string s;
      if (!read_string_field(m, s, err)) return false;
      out.version = std::move(s);
      return true;
    });
  }
  out.kind = BotEngineKind::Kind::Custom;
  // Both members are required and are read in this order, so when both are wrong the error is
  // about binary_path.
  return read_member(v, "binary_path", true, err,
                     [&](const json::Value& m) { return read_fs_path(m, out.binary_path, err); }) &&
         read_member(v, "config_format", true, err,
                     [&](const json::Value& m) { return read_string_field(m, out.config_format, err); });
}

void write_bot_engine_kind(std::string& out, const BotEngineKind& e) {
  if (e.kind == BotEngineKind::Kind::Sidekick) {
    out += R"({"kind":"sidekick","version":)";
    // The version key is written even when unset, as null, which the reader takes back as unset.
    if (e.version)
      fields::write_string(out, *e.version);
    else
      out += "null";
    out += '}';
    return;
  }
  out += R"({"kind":"custom","binary_path":)";
  write_fs_path(out, e.binary_path);
  out += R"(,"config_format":)";
  fields::write_string(out, e.config_format);
  out += '}';
}

bool read_bot_role(const json::Value& v, BotRole& out, fields::Failure& err) {
  // Serves both spellings of a role; value is null for the bare string. "builder" and
  // {"builder":null} give the same role, {"builder":1} is refused, and {"custom":"poet"} gives the
  // custom role with the text "poet".
  auto by_name = [&](std::string_view name, const json::Value* value) {
    const auto i = index_of(kRoles, name);
    if (!i) return fields::fail_at(v, err, json::unknown_variant(name, kRoles));
    // Replaces the whole role, so a custom text from an earlier value does not survive under a
    // plain role.
    out = BotRole{static_cast<BotRole::Kind>(*i), {}};
    if (out.kind == BotRole::Kind::Custom) {
      // the custom role carries its text: the bare name is not enough
      if (value == nullptr) return fields::fail_at(v, err, json::invalid_type("unit variant", "newtype variant"));
      return read_string_field(*value, out.custom, err);
    }
    if (value != nullptr && !value->is_null())
      return fields::fail_at(*value, err, fields::invalid_type(*value, "unit variant"));
    return true;
  };
  if (v.is_string()) return by_name(v.as_string(), nullptr);
  if (v.is_object()) {
    const auto& members = v.as_object();
    // The single key is the role's name, so an empty object is refused just like one with two
    // keys.
    if (members.size() != 1) return fields::fail_at(v, err, json::invalid_value("map", "map with a single key"));
    return by_name(members[0].name, &members[0].value);
  }
  return fields::fail_at(v, err, fields::invalid_type(v, "string or map"));
}

void write_bot_role(std::string& out, const BotRole& r) {
  if (r.kind == BotRole::Kind::Custom) {
    out += R"({"custom":)";
    fields::write_string(out, r.custom);
    out += '}';
    return;
  }
  // Plain roles are written in the bare string form; only the custom role needs the object form to
  // carry its text.
  fields::write_string(out, kRoles[static_cast<std::size_t>(r.kind)]);
}

bool read_context_source(const json::Value& v, ContextSource& out, fields::Failure& err) {
  if (!v.is_object()) return fields::fail_at(v, err, fields::invalid_type(v, "internally tagged enum ContextSource"));
  std::size_t kind = 0;
  if (!read_tag(v, "source", kSources, kind, err)) return false;
  // Fields the chosen kind does not read stay at their defaults instead of keeping values from an
  // earlier source.
  out = ContextSource{};
  out.kind = static_cast<ContextSource::Kind>(kind);
  // Only the kind's own member is looked up, and it is required: a "recent_commits" source without
  // a count fails, with the error placed at the object's end.
  switch (out.kind) {
    case ContextSource::Kind::RecentCommits:
      return read_member(v, "count", true, err, [&](const json::Value& m) { return read_u16_field(m, out.count, err); });
    case ContextSource::Kind::ChatSummary:
      return read_member(v, "max_messages", true, err,
                         [&](const json::Value& m) { return read_u16_field(m, out.max_messages, err); });
    case ContextSource::Kind::SpecificFiles:
      return read_member(v, "paths", true, err, [&](const json::Value& m) { return read_path_list(m, out.paths, err); });
    default: return true;  // a variant without members ignores the others
  }
}

void write_context_source(std::string& out, const ContextSource& s) {
  out += R"({"source":)";
  fields::write_string(out, kSources[static_cast<std::size_t>(s.kind)]);
  // Writes only the member that belongs to the kind, so a count set on a source of another kind is
  // dropped. RecentCommits with count 20 becomes {"source":"recent_commits","count":20}.
  switch (s.kind) {
    case ContextSource::Kind::RecentCommits:
      out += R"(,"count":)";
      fields::write_u16(out, s.count);
      break;
    case ContextSource::Kind::ChatSummary:
      out += R"(,"max_messages":)";
      fields::write_u16(out, s.max_messages);
      break;
    case ContextSource::Kind::SpecificFiles:
      out += R"(,"paths":[)";
      for (std::size_t i = 0; i < s.paths.size(); ++i) {
        // The comma goes before each path but the first; an empty list becomes [], which reads
        // back as an empty list.
        if (i != 0) out += ',';
        write_fs_path(out, s.paths[i]);
      }
      out += ']';
      break;
    default: break;
  }
  out += '}';
}

}  // namespace corvanta::bots
