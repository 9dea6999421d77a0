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

Provider read_provider(const json::Value& v) {
  json::expect_object(v, "internally tagged enum Provider");
  // the tag may stand anywhere in the object: find it first
  static constexpr json::Field tag_field[] = {{"type"}};
  const json::Value* tag = nullptr;
  json::read_record(v, {"internally tagged enum Provider", tag_field, json::RecordForm::document},
                    [&](std::size_t, const json::Value& f) { tag = &f; });
  const std::string type = json::read_string(*tag);
  Provider out;
  out.kind = static_cast<ProviderKind>(json::match_variant(type, kTypeNames, tag->end()));

  const auto slots = slots_of(out.kind);
  // field 0 is the tag again, so that it is not taken for an unknown key
  json::Field fields[6] = {{"type", json::defaulted}};
  for (std::size_t i = 0; i < slots.size(); ++i) fields[i + 1] = {kSlotNames[slots[i]]};
  json::read_record(v, {"struct Provider", std::span(fields, slots.size() + 1), json::RecordForm::document},
                    [&](std::size_t i, const json::Value& f) {
                      if (i == 0) return;
                      switch (slots[i - 1]) {
                        case kName: out.name = json::read_string(f); break;
                        case kApiKey: out.api_key = json::read_string(f); break;
                        case kBaseUrl: out.base_url = json::read_string(f); break;
                        case kModel: out.model = json::read_string(f); break;
                        case kEnabled: out.enabled = json::read_bool(f); break;
                      }
                    });
  return out;
}

ProviderConfig read_config(const json::Value& v) {
  // `activeProvider` is another name of `active_provider`: both count as one field
  static constexpr json::Field fields[] = {
      {"active_provider", json::defaulted}, {"activeProvider", json::defaulted}, {"providers", json::defaulted}};
  ProviderConfig out;
  bool have_active = false;
  bool have_providers = false;
  json::read_record(v, {"struct ProviderConfig", fields, json::RecordForm::document},
                    [&](std::size_t i, const json::Value& f) {
                      if (i == 2) {
                        out.providers = json::read_map<std::map<std::string, Provider>>(f, read_provider);
                        have_providers = true;
                        return;
                      }
                      if (have_active) json::fail_at(f, json::duplicate_field("active_provider"));
                      out.active_provider = json::read_string(f);
                      have_active = true;
                    });
  if (!have_active) throw json::ReadError(json::missing_field("active_provider"), v.end());
  if (!have_providers) throw json::ReadError(json::missing_field("providers"), v.end());
  return out;
}

const std::string& checked(const std::string& s) {
  if (!text::is_valid_utf8(s)) throw Error("provider text contains invalid UTF-8 characters");
  return s;
}

}  // namespace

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
  std::string out;
  json::Writer w(out, json::Style::pretty);
  w.begin_object();
  w.field("active_provider", checked(c.active_provider));
  w.key("providers").begin_object();
  for (const auto& [key, p] : c.providers) {
    w.key(checked(key)).begin_object();
    w.field("type", type_name(p.kind));
    for (Slot s : slots_of(p.kind)) {
      w.key(kSlotNames[s]);
      switch (s) {
        case kName: w.value(checked(p.name)); break;
        case kApiKey: w.value(checked(p.api_key)); break;
        case kBaseUrl: w.value(checked(p.base_url)); break;
        case kModel: w.value(checked(p.model)); break;
        case kEnabled: w.value(p.enabled); break;
      }
    }
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return out;
}

ProviderConfig provider_config_from_json_text(std::string_view text) {
  auto r = json::read_document(text, read_config);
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
