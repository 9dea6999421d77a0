// The vault's records, the metadata file and the four operations on one secret.

#include "vault/vault.h"

#include <array>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "corvanta/credentials/credential_store.h"
#include "corvanta/files/files.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/file.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/vault.h"
#include "corvanta/text/rfc3339.h"
#include "vault/vault_internal.h"

namespace corvanta::daemon::vault {
namespace fs = std::filesystem;
using json::ReadError;

namespace {

constexpr std::array<std::string_view, 6> kTypeNames = {"api_key",           "ssh_key",     "token",
                                                        "connection_string", "certificate", "secret"};
constexpr std::array<std::string_view, 2> kScopeNames = {"global", "project"};

[[noreturn]] void fail_at(const json::Value& v, std::string text) {
  throw ReadError(std::move(text), json::fields::found_at(v));
}

std::string read_string(const json::Value& v) {
  if (!v.is_string()) fail_at(v, json::fields::field_invalid_type(v, "a string"));
  return v.as_string();
}

std::optional<std::string> read_optional_string(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  return read_string(v);
}

SecretScope scope_of(const json::Value& v) {
  if (!v.is_object()) fail_at(v, json::fields::invalid_type(v, "internally tagged enum SecretScope"));
  const json::Value* tag = nullptr;
  const json::Value* id = nullptr;
  for (const json::Member& m : v.as_object()) {
    const json::Value** slot = m.name == "type" ? &tag : m.name == "project_id" ? &id : nullptr;
    if (slot == nullptr) continue;
    if (*slot != nullptr) throw ReadError(json::duplicate_field(m.name), m.key_end);
    *slot = &m.value;
  }
  if (tag == nullptr) throw ReadError(json::missing_field("type"), v.end());
  if (!tag->is_string()) fail_at(*tag, json::fields::field_invalid_type(*tag, "variant identifier"));
  const std::string& name = tag->as_string();
  if (name == "global") return SecretScope::global();
  if (name != "project") fail_at(*tag, json::unknown_variant(name, kScopeNames));
  if (id == nullptr) throw ReadError(json::missing_field("project_id"), v.end());
  std::string project_id = read_string(*id);
  if (project_id.find(':') != std::string::npos) fail_at(*id, "project id must not contain ':'");
  return SecretScope::project(std::move(project_id));
}

}  // namespace

SecretType secret_type_of(const json::Value& v) {
  auto by_name = [&](const json::Value& at, std::string_view name) {
    for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
      if (kTypeNames[i] == name) return static_cast<SecretType>(i);
    }
    fail_at(at, json::unknown_variant(name, kTypeNames));
  };
  if (v.is_string()) return by_name(v, v.as_string());
  if (v.is_object()) {
    const json::Object& members = v.as_object();
    if (members.size() != 1) fail_at(v, json::invalid_value("map", "map with a single key"));
    if (!members[0].value.is_null()) {
      fail_at(members[0].value, json::fields::invalid_type(members[0].value, "unit variant"));
    }
    return by_name(v, members[0].name);
  }
  fail_at(v, json::fields::field_invalid_type(v, "string or map"));
}

std::string_view secret_type_name(SecretType t) { return kTypeNames[static_cast<std::size_t>(t)]; }

VaultError::VaultError(Kind kind, const std::string& detail)
    : std::runtime_error(fmt::format("{}: {}",
                                     kind == Kind::keychain ? "Keychain error"
                                     : kind == Kind::parse  ? "Parse error"
                                                            : "File I/O error",
                                     detail)),
      kind_(kind) {}

json::Result<SecretScope> read_secret_scope(const json::Value& v) {
  return json::try_read([&] { return scope_of(v); });
}

json::Result<SecretMetadata> read_secret_metadata(const json::Value& v) {
  return json::try_read([&] {
    if (!v.is_object()) fail_at(v, json::fields::invalid_type(v, "struct SecretMetadata"));
    const json::Value* type = nullptr;
    const json::Value* provider = nullptr;
    for (const json::Member& m : v.as_object()) {
      const json::Value** slot = m.name == "secret_type" ? &type : m.name == "provider" ? &provider : nullptr;
      if (slot == nullptr) continue;
      if (*slot != nullptr) throw ReadError(json::duplicate_field(m.name), m.key_end);
      *slot = &m.value;
    }
    if (type == nullptr) throw ReadError(json::missing_field("secret_type"), v.end());
    SecretMetadata out;
    out.secret_type = secret_type_of(*type);
    if (provider != nullptr) out.provider = read_optional_string(*provider);
    return out;
  });
}

json::Value scope_json(const SecretScope& scope) {
  json::Object o;
  if (scope.type == SecretScope::Type::project) o.push_back({"project_id", json::Value(scope.project_id)});
  o.push_back({"type", json::Value(scope.type == SecretScope::Type::global ? "global" : "project")});
  return json::Value(std::move(o));
}

std::string account_of(const SecretScope& scope, std::string_view name) {
  if (scope.type == SecretScope::Type::global) return fmt::format("global:{}", name);
  return fmt::format("project:{}:{}", scope.project_id, name);
}

namespace {

SecretEntry entry_of(const json::Value& v) {
  if (!v.is_object()) fail_at(v, json::fields::invalid_type(v, "struct SecretEntry"));
  constexpr std::array<std::string_view, 6> kFields = {"name",     "scope",      "secret_type",
                                                       "provider", "created_at", "rotated_at"};
  std::array<const json::Value*, 6> seen{};
  for (const json::Member& m : v.as_object()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (m.name != kFields[i]) continue;
      if (seen[i] != nullptr) throw ReadError(json::duplicate_field(m.name), m.key_end);
      seen[i] = &m.value;
    }
  }
  for (std::size_t i : {0u, 1u, 2u, 4u}) {
    if (seen[i] == nullptr) throw ReadError(json::missing_field(kFields[i]), v.end());
  }
  SecretEntry e;
  e.name = read_string(*seen[0]);
  e.scope = scope_of(*seen[1]);
  e.secret_type = secret_type_of(*seen[2]);
  if (seen[3] != nullptr) e.provider = read_optional_string(*seen[3]);
  e.created_at = read_string(*seen[4]);
  if (seen[5] != nullptr) e.rotated_at = read_optional_string(*seen[5]);
  return e;
}

std::vector<SecretEntry> entries_of(const json::Value& v) {
  if (!v.is_array()) fail_at(v, json::fields::invalid_type(v, "a sequence"));
  std::vector<SecretEntry> out;
  for (const json::Value& item : v.as_array()) out.push_back(entry_of(item));
  return out;
}

void write_scope(json::Writer& w, const SecretScope& scope) {
  w.begin_object();
  w.field("type", scope.type == SecretScope::Type::global ? "global" : "project");
  if (scope.type == SecretScope::Type::project) w.field("project_id", scope.project_id);
  w.end_object();
}

std::string_view scope_word(const SecretScope& scope) {
  return scope.type == SecretScope::Type::global ? "global" : "project";
}

spdlog::logger& lg() { return log::logger("corvanta_daemon::vault"); }

protocol::WsResponse error(std::uint32_t code, std::string message) {
  return protocol::error_response(code, std::move(message), true);
}

}  // namespace

std::mutex& metadata_lock() {
  static std::mutex m;
  return m;
}

std::vector<SecretEntry> read_secret_entries(const fs::path& path) {
  std::optional<json::FileText> file;
  try {
    file = json::read_file_text(path);
  } catch (const std::system_error& e) {
    throw VaultError(VaultError::Kind::file_io, e.what());
  }
  if (!file) return {};
  auto entries = json::read_document(file->text, [](const json::Value& v) { return entries_of(v); });
  if (!entries) throw VaultError(VaultError::Kind::parse, entries.error().to_string());
  return std::move(entries).value();
}

void save_secret_entries(const fs::path& path, const std::vector<SecretEntry>& entries) {
  std::string text;
  json::Writer w(text, json::Style::pretty);
  w.begin_array();
  for (const SecretEntry& e : entries) {
    w.begin_object();
    w.field("name", e.name);
    w.key("scope");
    write_scope(w, e.scope);
    w.field("secret_type", secret_type_name(e.secret_type));
    w.field("provider", e.provider);
    w.field("created_at", e.created_at);
    w.field("rotated_at", e.rotated_at);
    w.end_object();
  }
  w.end_array();
  try {
    json::write_file_text(path, text, json::Access::owner_only);
  } catch (const std::system_error& e) {
    throw VaultError(VaultError::Kind::file_io, e.what());
  }
}

credentials::Entry make_entry(credentials::CredentialStore& store, const SecretScope& scope, std::string_view name) {
  try {
    return store.entry(kService, account_of(scope, name));
  } catch (const credentials::StoreError& e) {
    throw VaultError(VaultError::Kind::keychain, fmt::format("Failed to create entry: {}", e.what()));
  }
}

void store_secret(credentials::CredentialStore& store, const fs::path& metadata_path, const SecretScope& scope,
                  std::string_view name, std::string_view value, const SecretMetadata& metadata) {
  const credentials::Entry entry = make_entry(store, scope, name);
  try {
    store.set_password(entry, value);
  } catch (const credentials::StoreError& e) {
    throw VaultError(VaultError::Kind::keychain, fmt::format("Failed to set password: {}", e.what()));
  }
  {
    std::lock_guard lock(metadata_lock());
    std::vector<SecretEntry> entries = read_secret_entries(metadata_path);
    const std::string now = text::now_rfc3339(text::kPlusZero);
    std::optional<std::string> provider = metadata.provider ? metadata.provider : detect_provider(value);
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const SecretEntry& e) { return e.name == name && e.scope == scope; });
    if (it != entries.end()) {
      it->secret_type = metadata.secret_type;
      it->provider = std::move(provider);
      it->rotated_at = now;
    } else {
      entries.push_back(
          SecretEntry{std::string(name), scope, metadata.secret_type, std::move(provider), now, std::nullopt});
    }
    save_secret_entries(metadata_path, entries);
  }
  lg().info("[vault] Stored secret '{}' in scope '{}'", name, scope_word(scope));
}

std::optional<std::string> detect_provider(std::string_view value) {
  struct Form {
    std::string_view prefix;
    std::string_view provider;
  };
  static constexpr Form kForms[] = {
      {"sk-ant-", "anthropic"}, {"sk-", "openai"},     {"AIza", "google"}, {"gsk_", "groq"},
      {"ghp_", "github"},       {"gho_", "github"},    {"ghs_", "github"}, {"sk_live_", "stripe"},
      {"sk_test_", "stripe"},   {"-----BEGIN", "ssh"},
  };
  for (const Form& f : kForms) {
    if (value.starts_with(f.prefix)) return std::string(f.provider);
  }
  return std::nullopt;
}

SecretType guess_secret_type(std::string_view value) {
  auto any_of = [&](std::initializer_list<std::string_view> prefixes) {
    for (std::string_view p : prefixes) {
      if (value.starts_with(p)) return true;
    }
    return false;
  };
  if (value.starts_with("-----BEGIN")) return SecretType::ssh_key;
  if (any_of({"ghp_", "gho_", "ghs_"})) return SecretType::token;
  if (value.find("://") != std::string_view::npos) return SecretType::connection_string;
  if (any_of({"sk-", "AIza", "gsk_", "sk_live_", "sk_test_"})) return SecretType::api_key;
  return SecretType::secret;
}

protocol::WsResponse handle_vault_set(credentials::CredentialStore& store, const fs::path& metadata_path,
                                      const SecretScope& scope, const std::string& name, const std::string& value,
                                      const SecretMetadata& metadata) {
  try {
    store_secret(store, metadata_path, scope, name, value, metadata);
  } catch (const VaultError& e) {
    return error(500, fmt::format("Vault set failed: {}", e.what()));
  }
  return protocol::ok_response(fmt::format("Secret '{}' stored", name));
}

protocol::WsResponse handle_vault_get(credentials::CredentialStore& store, const SecretScope& scope,
                                      const std::string& name) {
  std::optional<std::string> value;
  try {
    const credentials::Entry entry = make_entry(store, scope, name);
    try {
      value = store.get_password(entry);
    } catch (const credentials::StoreError& e) {
      throw VaultError(VaultError::Kind::keychain, fmt::format("Failed to get password: {}", e.what()));
    }
  } catch (const VaultError& e) {
    return error(500, fmt::format("Vault get failed: {}", e.what()));
  }
  if (!value) return error(404, fmt::format("Secret '{}' not found", name));
  return protocol::WsResponse{
      {protocol::ResponseKind::VaultSecretValue, protocol::VaultSecretValueData{name, std::move(*value)}}};
}

protocol::WsResponse handle_vault_list(const fs::path& metadata_path, const SecretScope& scope) {
  std::vector<SecretEntry> entries;
  try {
    entries = read_secret_entries(metadata_path);
  } catch (const VaultError& e) {
    return error(500, fmt::format("Vault list failed: {}", e.what()));
  }
  json::Array secrets;
  for (const SecretEntry& e : entries) {
    if (!(e.scope == scope)) continue;
    // keys in ascending order: the list is built here, not declared
    json::Object o;
    o.push_back({"created_at", json::Value(e.created_at)});
    o.push_back({"name", json::Value(e.name)});
    o.push_back({"provider", e.provider ? json::Value(*e.provider) : json::Value()});
    o.push_back({"rotated_at", e.rotated_at ? json::Value(*e.rotated_at) : json::Value()});
    o.push_back({"scope", scope_json(e.scope)});
    o.push_back({"secret_type", json::Value(secret_type_name(e.secret_type))});
    secrets.emplace_back(std::move(o));
  }
  return protocol::WsResponse{{protocol::ResponseKind::VaultSecretList,
                               protocol::VaultSecretListData{json::Value(std::move(secrets)), scope_json(scope)}}};
}

protocol::WsResponse handle_vault_delete(credentials::CredentialStore& store, const fs::path& metadata_path,
                                         const SecretScope& scope, const std::string& name) {
  try {
    const credentials::Entry entry = make_entry(store, scope, name);
    try {
      store.delete_credential(entry);  // a missing item is as good as a deleted one
    } catch (const credentials::StoreError& e) {
      throw VaultError(VaultError::Kind::keychain, fmt::format("Failed to delete credential: {}", e.what()));
    }
    std::lock_guard lock(metadata_lock());
    std::vector<SecretEntry> entries = read_secret_entries(metadata_path);
    std::erase_if(entries, [&](const SecretEntry& e) { return e.name == name && e.scope == scope; });
    save_secret_entries(metadata_path, entries);
  } catch (const VaultError& e) {
    return error(500, fmt::format("Vault delete failed: {}", e.what()));
  }
  lg().info("[vault] Deleted secret '{}' from scope '{}'", name, scope_word(scope));
  return protocol::ok_response(fmt::format("Secret '{}' deleted", name));
}

fs::path default_metadata_path() {
  fs::path folder;
  try {
    folder = files::global_dir();
  } catch (const std::system_error&) {
    folder = ".corvanta";
  }
  return folder / "vault-metadata.json";
}

}  // namespace corvanta::daemon::vault
