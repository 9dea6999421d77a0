// A project's declared secrets (.corvanta/secrets.json) and the import of
// KEY=VALUE files.

#include <sys/stat.h>

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "corvanta/credentials/credential_store.h"
#include "corvanta/files/beneath.h"
#include "corvanta/files/files.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/file.h"
#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/vault.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/text/utf8.h"
#include "state/daemon_state.h"
#include "vault/vault.h"
#include "vault/vault_internal.h"

namespace corvanta::daemon::vault {
namespace fs = std::filesystem;
using json::ReadError;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::vault"); }

// Import files are read whole: anything larger is no environment file.
constexpr std::size_t kMaxImportBytes = 1u << 20;

[[noreturn]] void fail_at(const json::Value& v, std::string text) {
  throw ReadError(std::move(text), json::fields::found_at(v));
}

std::optional<std::string> optional_string(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) fail_at(v, json::fields::field_invalid_type(v, "a string"));
  return v.as_string();
}

RequiredSecret required_secret_of(const json::Value& v) {
  constexpr std::array<std::string_view, 4> kFields = {"name", "type", "scope", "provider"};
  std::array<const json::Value*, 4> seen{};
  if (v.is_array()) {
    const json::Array& a = v.as_array();
    if (a.size() < 2) fail_at(v, json::invalid_length(a.size(), "struct RequiredSecret with 4 elements"));
    if (a.size() > 4) fail_at(v, json::invalid_length(a.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < a.size(); ++i) seen[i] = &a[i];
  } else if (v.is_object()) {
    for (const json::Member& m : v.as_object()) {
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (m.name != kFields[i]) continue;
        if (seen[i] != nullptr) throw ReadError(json::duplicate_field(m.name), m.key_end);
        seen[i] = &m.value;
      }
    }
    for (std::size_t i : {0u, 1u}) {
      if (seen[i] == nullptr) throw ReadError(json::missing_field(kFields[i]), v.end());
    }
  } else {
    fail_at(v, json::fields::invalid_type(v, "struct RequiredSecret"));
  }
  RequiredSecret out;
  if (!seen[0]->is_string()) fail_at(*seen[0], json::fields::field_invalid_type(*seen[0], "a string"));
  out.name = seen[0]->as_string();
  out.type = secret_type_of(*seen[1]);
  if (seen[2] != nullptr) out.scope = optional_string(*seen[2]);
  if (seen[3] != nullptr) out.provider = optional_string(*seen[3]);
  return out;
}

std::vector<RequiredSecret> required_list_of(const json::Value& v) {
  if (!v.is_array()) fail_at(v, json::fields::field_invalid_type(v, "a sequence"));
  std::vector<RequiredSecret> out;
  for (const json::Value& item : v.as_array()) out.push_back(required_secret_of(item));
  return out;
}

std::vector<RequiredSecret> manifest_of(const json::Value& v) {
  if (v.is_array()) {
    const json::Array& a = v.as_array();
    if (a.empty()) fail_at(v, json::invalid_length(0, "struct SecretsManifest with 1 element"));
    if (a.size() > 1) fail_at(v, json::invalid_length(a.size(), "fewer elements in array"));
    return required_list_of(a[0]);
  }
  if (!v.is_object()) fail_at(v, json::fields::invalid_type(v, "struct SecretsManifest"));
  const json::Value* required = nullptr;
  for (const json::Member& m : v.as_object()) {
    if (m.name != "required") continue;
    if (required != nullptr) throw ReadError(json::duplicate_field(m.name), m.key_end);
    required = &m.value;
  }
  if (required == nullptr) throw ReadError(json::missing_field("required"), v.end());
  return required_list_of(*required);
}

protocol::WsResponse check_result(std::vector<std::string> missing) {
  return protocol::WsResponse{
      {protocol::ResponseKind::VaultCheckResult, protocol::VaultCheckResultData{std::move(missing)}}};
}

protocol::WsResponse error(std::uint32_t code, std::string message) {
  return protocol::error_response(code, std::move(message), true);
}

}  // namespace

json::Result<std::vector<RequiredSecret>> read_secrets_manifest(std::string_view text) {
  return json::read_document(text, [](const json::Value& v) { return manifest_of(v); });
}

protocol::WsResponse handle_vault_check(DaemonState& state, const std::string& project_id) {
  std::optional<std::string> project_path;
  if (state.project_registry) {
    const auto registry = state.project_registry->read();
    for (const auto& [key, project] : registry->projects) {
      if (project.id == project_id) {
        project_path = project.path;
        break;
      }
    }
  }
  if (!project_path) return check_result({});
  const fs::path manifest = fs::path(*project_path) / ".corvanta" / "secrets.json";
  struct stat st {};
  if (::stat(manifest.c_str(), &st) != 0) return check_result({});
  std::string text;
  try {
    text = text::read_utf8_file(manifest);
  } catch (const std::system_error& e) {
    return error(500, fmt::format("Vault check failed: {}", VaultError(VaultError::Kind::file_io, e.what()).what()));
  }
  auto declared = read_secrets_manifest(text);
  if (!declared) {
    lg().warn("[vault] Failed to parse secrets manifest: {}", declared.error().to_string());
    return check_result({});
  }
  std::vector<std::string> missing;
  try {
    for (const RequiredSecret& secret : *declared) {
      const bool global = !secret.scope || *secret.scope == "global";
      // the request's id was never read as a scope: a ':' in it finds nothing,
      // as no store writes such an account
      const SecretScope scope = global ? SecretScope::global() : SecretScope::project(project_id);
      const credentials::Entry entry = make_entry(*state.credential_store, scope, secret.name);
      std::optional<std::string> value;
      try {
        value = state.credential_store->get_password(entry);
      } catch (const credentials::StoreError& e) {
        throw VaultError(VaultError::Kind::keychain, fmt::format("Failed to check password: {}", e.what()));
      }
      if (value) {
        credentials::wipe(*value);  // only whether it is there counts
      } else {
        missing.push_back(secret.name);
      }
    }
  } catch (const VaultError& e) {
    return error(500, fmt::format("Vault check failed: {}", e.what()));
  }
  return check_result(std::move(missing));
}

EnvFile parse_env_file(std::string_view text) {
  EnvFile out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = text::trim_unicode_whitespace(line);  // a CR before the LF goes with the trim
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    const std::string_view key =
        eq == std::string_view::npos ? std::string_view() : text::trim_unicode_whitespace(line.substr(0, eq));
    if (key.empty()) {
      ++out.skipped;
      continue;
    }
    std::string_view value = text::trim_unicode_whitespace(line.substr(eq + 1));
    // one pair of matching quotes; a lone quote is a value of its own
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    out.pairs.push_back(EnvLine{std::string(key), std::string(value)});
  }
  return out;
}

protocol::WsResponse handle_vault_import(credentials::CredentialStore& store, const fs::path& metadata_path,
                                         const SecretScope& scope, const std::string& file_path,
                                         const std::vector<fs::path>& project_folders) {
  // a relative name counts from the daemon's working folder, never from a
  // project that happens to hold a file of that name
  std::string path = file_path;
  if (!fs::path(path).is_absolute()) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return error(404, fmt::format("File not found: {}", file_path));
    path = absolute.lexically_normal().string();
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return error(404, fmt::format("File not found: {}", file_path));
  std::string text;
  try {
    // a device or a FIFO named here would never end: regular files only
    bool read = false;
    for (const fs::path& folder : project_folders) {
      std::optional<files::ProjectRoot> root;
      try {
        root.emplace(folder);
      } catch (const std::exception&) {
        continue;  // a project whose folder is gone holds nothing
      }
      const std::optional<std::string> rel = root->relative(path);
      if (!rel || *rel == ".." || rel->starts_with("../")) continue;
      text = root->read(*rel, kMaxImportBytes);
      read = true;
      break;
    }
    if (!read) text = files::read_regular(path, kMaxImportBytes);
    if (!text::is_valid_utf8(text)) {
      throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                              file_path + ": stream did not contain valid UTF-8");
    }
  } catch (const std::system_error& e) {
    const std::string why = e.code() == files::ReadError::too_large
                                ? fmt::format("{}: larger than {} bytes", file_path, kMaxImportBytes)
                                : std::string(e.what());
    return error(500, fmt::format("Vault import failed: {}", VaultError(VaultError::Kind::file_io, why).what()));
  }
  EnvFile env = parse_env_file(text);
  credentials::wipe(text);
  std::uint32_t imported = 0;
  json::Array errors;
  for (EnvLine& line : env.pairs) {
    SecretMetadata metadata{guess_secret_type(line.value), detect_provider(line.value)};
    try {
      store_secret(store, metadata_path, scope, line.key, line.value, metadata);
      ++imported;
    } catch (const VaultError& e) {
      errors.emplace_back(fmt::format("{}: {}", line.key, e.what()));
    }
    credentials::wipe(line.value);
  }
  lg().info("[vault] Imported {} secrets from {} ({} skipped, {} errors)", imported, file_path, env.skipped,
            errors.size());
  json::Object result;
  result.push_back({"errors", json::Value(std::move(errors))});
  result.push_back({"imported", json::Value(imported)});
  result.push_back({"skipped", json::Value(env.skipped)});
  return protocol::WsResponse{
      {protocol::ResponseKind::VaultImportResult, protocol::VaultImportResultData{json::Value(std::move(result))}}};
}

}  // namespace corvanta::daemon::vault
