#pragma once
// The credential store: password items keyed by a service and an account,
// where the vault and the notification bridges keep what must never reach a
// log, a settings value or a metadata file.
//
//   auto store = credentials::open_file_store(files::global_dir());
//   auto entry = store->entry("com.corvanta.vault", "global:OPENAI_API_KEY");
//   store->set_password(entry, value);
//   if (auto v = store->get_password(entry)) use(*v);  // nullopt: no such item
//
// Every failure throws StoreError; its text never holds a password.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace corvanta::credentials {

// A failure of the store other than a missing item.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The key of one password item.
struct Entry {
  std::string service;
  std::string account;
  friend bool operator==(const Entry&, const Entry&) = default;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The item key for service and account; throws StoreError when the store
  // cannot hold such a key (empty parts, a NUL byte).
  virtual Entry entry(std::string_view service, std::string_view account);
  // Creates or replaces the item's password.
  virtual void set_password(const Entry& entry, std::string_view password) = 0;
  // The item's password; nullopt when there is no such item.
  virtual std::optional<std::string> get_password(const Entry& entry) = 0;
  // Removes the item; false when there was none.
  virtual bool delete_credential(const Entry& entry) = 0;
};

// The store of this machine: each password sealed with XChaCha20-Poly1305
// under a fresh nonce, the service and account as associated data, in
// <folder>/credentials.enc (0600), the whole file authenticated; the 32-byte
// key in <folder>/vault.key (0600), made on the first write. A file that does
// not authenticate (tampered, or another key) fails every operation with
// "credential store cannot be decrypted" and is never overwritten. Writes are
// atomic and serialised by a lock in this process and an advisory lock on
// <folder>/credentials.lock between processes.
std::shared_ptr<CredentialStore> open_file_store(const std::filesystem::path& folder);

// Overwrites the bytes of a text that held a secret with zeros, in a way the
// compiler may not leave out, once the text is no longer needed.
void wipe(std::string& text) noexcept;

// Items in memory, for tests. `fail_with`, when set, makes every operation
// (entry() included) throw StoreError with that text.
class MemoryCredentialStore : public CredentialStore {
 public:
  Entry entry(std::string_view service, std::string_view account) override;
  void set_password(const Entry& entry, std::string_view password) override;
  std::optional<std::string> get_password(const Entry& entry) override;
  bool delete_credential(const Entry& entry) override;

  void fail_with(std::optional<std::string> text);
  std::size_t size() const;

 private:
  void check() const;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::optional<std::string> failure_;
};

}  // namespace corvanta::credentials
