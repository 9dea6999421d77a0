#pragma once
// The secret vault: named secrets, global or per project. A value lives only
// in the credential store (service "com.corvanta.vault", account
// "global:<name>" or "project:<id>:<name>"); vault-metadata.json holds the
// name, scope, type, provider and times of each, never a value.
//
// The operations block (files, the credential store): run them on the
// blocking pool. Every read-change-write of the metadata file (store, delete,
// each import line) holds one lock of this process, so two at once lose
// nothing; the file is replaced atomically, owner-only.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/json/error.h"
#include "corvanta/json/value.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::credentials {
class CredentialStore;
}
namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::vault {

inline constexpr std::string_view kService = "com.corvanta.vault";

struct SecretScope {
  enum class Type { global, project };
  Type type = Type::global;
  std::string project_id;  // project scopes only

  static SecretScope global() { return {}; }
  static SecretScope project(std::string id) { return {Type::project, std::move(id)}; }
  friend bool operator==(const SecretScope&, const SecretScope&) = default;
};

enum class SecretType { api_key, ssh_key, token, connection_string, certificate, secret };
std::string_view secret_type_name(SecretType t);

struct SecretMetadata {
  SecretType secret_type = SecretType::secret;
  std::optional<std::string> provider;
};

struct SecretEntry {
  std::string name;
  SecretScope scope;
  SecretType secret_type = SecretType::secret;
  std::optional<std::string> provider;
  std::string created_at;
  std::optional<std::string> rotated_at;
  friend bool operator==(const SecretEntry&, const SecretEntry&) = default;
};

// A failure of a vault operation; what() is the whole text, such as
// "Keychain error: Failed to set password: ...".
class VaultError : public std::runtime_error {
 public:
  enum class Kind { keychain, parse, file_io };
  VaultError(Kind kind, const std::string& detail);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The records of a request's free-form `scope` and `metadata`, or the JSON
// reader's error text. A project id holding ':' is refused: its account
// would run into another project's ("project:a:b" + "c" = "project:a" + "b:c").
json::Result<SecretScope> read_secret_scope(const json::Value& v);
json::Result<SecretMetadata> read_secret_metadata(const json::Value& v);
// A scope as JSON ({"type": "global"} or {"type": "project", "project_id": ...}).
json::Value scope_json(const SecretScope& scope);

// The credential-store account of a secret.
std::string account_of(const SecretScope& scope, std::string_view name);

// The metadata file: an absent one is empty; FileIo when it cannot be read,
// Parse when it is not an array of entries.
std::vector<SecretEntry> read_secret_entries(const std::filesystem::path& path);
// Two-space pretty JSON, no final line break, written atomically (0600).
void save_secret_entries(const std::filesystem::path& path, const std::vector<SecretEntry>& entries);

// Sets the value in the credential store, then records the entry (a new one,
// or the existing one rotated). Throws VaultError.
void store_secret(credentials::CredentialStore& store, const std::filesystem::path& metadata_path,
                  const SecretScope& scope, std::string_view name, std::string_view value,
                  const SecretMetadata& metadata);

// The provider a value's prefix names, if any.
std::optional<std::string> detect_provider(std::string_view value);
// The type the import guesses for a value.
SecretType guess_secret_type(std::string_view value);

protocol::WsResponse handle_vault_set(credentials::CredentialStore& store, const std::filesystem::path& metadata_path,
                                      const SecretScope& scope, const std::string& name, const std::string& value,
                                      const SecretMetadata& metadata);
protocol::WsResponse handle_vault_get(credentials::CredentialStore& store, const SecretScope& scope,
                                      const std::string& name);
protocol::WsResponse handle_vault_list(const std::filesystem::path& metadata_path, const SecretScope& scope);
protocol::WsResponse handle_vault_delete(credentials::CredentialStore& store, const std::filesystem::path& metadata_path,
                                         const SecretScope& scope, const std::string& name);

// The secrets a registered project's .corvanta/secrets.json declares that
// the credential store does not hold.
protocol::WsResponse handle_vault_check(DaemonState& state, const std::string& project_id);
// Stores each KEY=VALUE line of a file (a regular file of at most 1 MiB).
// A file inside one of `project_folders` is opened beneath that folder as
// it is read (a link swapped in after the request's check leads nowhere,
// and the daemon's own files are refused).
protocol::WsResponse handle_vault_import(credentials::CredentialStore& store, const std::filesystem::path& metadata_path,
                                         const SecretScope& scope, const std::string& file_path,
                                         const std::vector<std::filesystem::path>& project_folders = {});

// The KEY=VALUE reader of the import: pairs in file order, lines skipped.
struct EnvLine {
  std::string key;
  std::string value;
};
struct EnvFile {
  std::vector<EnvLine> pairs;
  std::uint32_t skipped = 0;
};
EnvFile parse_env_file(std::string_view text);

// The manifest reader: the declared secrets' names and scopes.
struct RequiredSecret {
  std::string name;
  SecretType type = SecretType::secret;
  std::optional<std::string> scope;
  std::optional<std::string> provider;
};
json::Result<std::vector<RequiredSecret>> read_secrets_manifest(std::string_view text);

// The metadata path start-up puts into DaemonState: ~/.corvanta/vault-metadata.json,
// or .corvanta/vault-metadata.json in the working folder without a home.
std::filesystem::path default_metadata_path();

}  // namespace corvanta::daemon::vault
