#include "corvanta/config/providers.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "corvanta/files/files.h"
#include "corvanta/json/file.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/text/utf8.h"

namespace corvanta::config {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kTypeNames = {"anthropic", "openai",     "gemini",
                                                        "minimax",   "claude-max", "anthropic-api"};

enum Slot { kName, kApiKey, kBaseUrl, kModel, kEnabled };

// The fields of each kind in file order, as slots of Provider.
std::span<const Slot> slots_of(ProviderKind kind) {
  static constexpr Slot keyed[] = {kName, kApiKey, kModel, kEnabled};
  static constexpr Slot minimax[] = {kName, kApiKey, kBaseUrl, kModel, kEnabled};
  static constexpr Slot claude_max[] = {kName, kEnabled};
  static constexpr Slot anthropic_api[] = {kName, kApiKey, kModel};
  switch (kind) {
    case ProviderKind::minimax: return minimax;
    case ProviderKind::claude_max: return claude_max;
    case ProviderKind::anthropic_api: return anthropic_api;
    default: return keyed;
  }
}

constexpr std::string_view kSlotNames[] = {"name", "api_key", "base_url", "model", "enabled"};

void checked(const std::string& s) {
  if (!text::is_valid_utf8(s)) throw Error("provider text contains invalid UTF-8 characters");
}

}  // namespace

bool read_provider(const json::Value& v, Provider& out, json::fields::Failure& err) {
  namespace fields = json::fields;
  if (!v.is_object()) return fields::fail_at(v, err, fields::field_invalid_type(v, "internally tagged enum Provider"));
  const json::Object& members = v.as_object();
  // the tag may stand anywhere in the object: find it first
  const json::Value* tag = nullptr;
  for (const json::Member& m : members) {
    if (m.name != "type") continue;
    if (tag != nullptr) return fields::fail(err, json::duplicate_field("type"), m.key_end);
    tag = &m.value;
  }
  if (tag == nullptr) return fields::fail(err, json::missing_field("type"), v.end());
  std::string type;
  if (!fields::read_string(*tag, type, err.text)) return fields::failed_at(*tag, err);
  std::size_t kind = 0;
  while (kind < kTypeNames.size() && kTypeNames[kind] != type) ++kind;
  if (kind == kTypeNames.size()) return fields::fail(err, json::unknown_variant(type, kTypeNames), tag->end());
  out.kind = static_cast<ProviderKind>(kind);

  // then the kind's fields, as a record of its own
  const auto slots = slots_of(out.kind);
  bool seen[std::size(kSlotNames)] = {};
  for (const json::Member& m : members) {
    std::size_t i = 0;
    while (i < slots.size() && kSlotNames[slots[i]] != m.name) ++i;
    if (i == slots.size()) continue;  // the tag, or a name the kind does not know
    if (seen[i]) return fields::fail(err, json::duplicate_field(m.name), m.key_end);
    seen[i] = true;
    bool ok = false;
    switch (slots[i]) {
      case kName: ok = fields::read_string(m.value, out.name, err.text); break;
      case kApiKey: ok = fields::read_string(m.value, out.api_key, err.text); break;
      case kBaseUrl: ok = fields::read_string(m.value, out.base_url, err.text); break;
      case kModel: ok = fields::read_string(m.value, out.model, err.text); break;
      case kEnabled: ok = fields::read_bool(m.value, out.enabled, err.text); break;
    }
    if (!ok) return fields::failed_at(m.value, err);
  }
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (!seen[i]) return fields::fail(err, json::missing_field(kSlotNames[slots[i]]), v.end());
  return true;
}

void write_provider(std::string& out, const Provider& p) {
  out += "{\"type\":";
  json::fields::write_string(out, type_name(p.kind));
  for (Slot s : slots_of(p.kind)) {
    out += ',';
    json::fields::write_string(out, kSlotNames[s]);
    out += ':';
    switch (s) {
      case kName: json::fields::write_string(out, p.name); break;
      case kApiKey: json::fields::write_string(out, p.api_key); break;
      case kBaseUrl: json::fields::write_string(out, p.base_url); break;
      case kModel: json::fields::write_string(out, p.model); break;
      case kEnabled: json::fields::write_bool(out, p.enabled); break;
    }
  }
  out += '}';
}

std::string_view type_name(ProviderKind kind) { return kTypeNames[static_cast<std::size_t>(kind)]; }

fs::path provider_config_path() {
  try {
    return files::global_dir() / "providers.json";
  } catch (const std::exception&) {
    throw Error("Could not find home directory");
  }
}

ProviderConfig default_provider_config() {
  ProviderConfig c;
  c.providers["claude-max"] = Provider{ProviderKind::claude_max, "claude-max", "", "", "", true};
  if (auto key = text::utf8_env("ANTHROPIC_API_KEY")) {
    c.providers["anthropic"] =
        Provider{ProviderKind::anthropic, "anthropic", *key, "", "claude-sonnet-4-20250514", true};
  }
  if (auto key = text::utf8_env("OPENAI_API_KEY")) {
    c.providers["openai"] = Provider{ProviderKind::openai, "openai", *key, "", "gpt-4o", true};
  }
  if (auto key = text::utf8_env("GOOGLE_API_KEY")) {
    c.providers["gemini"] = Provider{ProviderKind::gemini, "gemini", *key, "", "gemini-pro", true};
  }
  c.active_provider = "claude-max";
  return c;
}

std::string provider_config_to_json_text(const ProviderConfig& c) {
  checked(c.active_provider);
  for (const auto& [key, p] : c.providers) {
    checked(key);
    for (Slot s : slots_of(p.kind)) {
      switch (s) {
        case kName: checked(p.name); break;
        case kApiKey: checked(p.api_key); break;
        case kBaseUrl: checked(p.base_url); break;
        case kModel: checked(p.model); break;
        case kEnabled: break;
      }
    }
  }
  std::string out;
  write_provider_config_object(out, c);
  return json::pretty_text(out);
}

ProviderConfig provider_config_from_json_text(std::string_view text) {
  auto r = json::read_document(
      text, [](const json::Value& v) { return json::fields::read_or_throw(v, read_provider_config); });
  if (!r) throw Error(r.error().to_string());
  return std::move(r).value();
}

ProviderConfig load_provider_config() {
  const fs::path path = provider_config_path();
  std::optional<json::FileText> file;
  try {
    // API keys in plain text: a file found wider is made owner-only at once
    file = json::read_file_text(path, json::Access::owner_only);
  } catch (const std::system_error& e) {
    throw Error(e.what());
  }
  if (!file) {
    ProviderConfig fresh = default_provider_config();
    save_provider_config(fresh);
    return fresh;
  }
  if (file->tightened_from != 0) {
    // the start-up routine's line: the providers are read while it runs
    log::logger("corvanta_daemon::main")
        .warn("{} was readable by others (mode {:04o}); its mode is now 0600", path.string(), file->tightened_from);
  }
  return provider_config_from_json_text(file->text);
}

void save_provider_config(const ProviderConfig& config) {
  const fs::path path = provider_config_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw Error(fmt::format("{}: {}", path.parent_path().string(), ec.message()));
  const std::string text = provider_config_to_json_text(config);
  try {
    // API keys in plain text: owner only, also over a file that was wider
    json::write_file_text(path, text, json::Access::owner_only);
  } catch (const std::system_error& e) {
    throw Error(e.what());
  }
}

}  // namespace corvanta::config
