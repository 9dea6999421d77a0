#pragma once
// What the vault's sources share and nobody else uses.

#include <mutex>
#include <string_view>

#include "corvanta/credentials/credential_store.h"
#include "corvanta/json/value.h"
#include "vault/vault.h"

namespace corvanta::daemon::vault {

// Held around every read-change-write of the metadata file.
std::mutex& metadata_lock();
// A SecretType read from a JSON string or one-key map; throws json::ReadError.
SecretType secret_type_of(const json::Value& v);
// The store's entry for the secret; VaultError "Failed to create entry: ...".
credentials::Entry make_entry(credentials::CredentialStore& store, const SecretScope& scope, std::string_view name);

}  // namespace corvanta::daemon::vault
