/*
 * Keeps passwords by service and account, either in an encrypted file or in memory. The file store
 * reads the whole file, checks a MAC over it, changes one item in a vector and writes everything
 * back. Two subkeys derived from the master key in vault.key do this work, one sealing each
 * password and one authenticating the file. Writers hold a mutex and an advisory lock across the
 * read, change and write, while readers rely on the file being replaced whole. File system errors
 * and failed checks leave as StoreError, and a missing entry is an ordinary result.
 */
#include "corvanta/credentials/credential_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "corvanta/credentials/key_file.h"
#include "corvanta/files/files.h"
#include "corvanta/files/private.h"

namespace corvanta::credentials {
namespace fs = std::filesystem;

// Checks the names that the other methods use without checking again. If NUL were allowed, the
// pairs ("a\0b", "c") and ("a", "b\0c") would join to the same bytes, and an item sealed for one
// would open for the other.
Entry CredentialStore::entry(std::string_view service, std::string_view account) {
  if (service.empty() || account.empty()) throw StoreError("service and account must not be empty");
  // the parts are joined with a NUL as the associated data of the sealed item
  if (service.find('\0') != std::string_view::npos || account.find('\0') != std::string_view::npos) {
    throw StoreError("service and account must not contain a NUL character");
  }
  return Entry{std::string(service), std::string(account)};
}

namespace {

// Magic, version, key context and subkey numbers are all part of the stored format. Changing any
// of them makes existing files unreadable.
constexpr std::string_view kMagic = "CORVCRED";
constexpr unsigned char kVersion = 1;
constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kMacBytes = crypto_generichash_BYTES;
constexpr char kKdfContext[crypto_kdf_CONTEXTBYTES] = {'c', 'v', 'c', 'r', 'e', 'd', 'k', 'y'};
// One text covers a missing key, a failed file MAC and an item that does not open, so the caller
// sees the same error for each.
constexpr std::string_view kUndecryptable = "credential store cannot be decrypted";

// The master key is held in a KeyBytes of kKeyBytes, and libsodium reads crypto_kdf_KEYBYTES from
// it, so the two sizes must agree.
static_assert(kKeyBytes == 32 && crypto_kdf_KEYBYTES == 32);

// Key material that is wiped when it goes away.
class KeyBytes {
 public:
  KeyBytes() = default;
  ~KeyBytes() { sodium_memzero(bytes_, sizeof bytes_); }
  // Copying is deleted so that key bytes stay in one place, the one the destructor wipes.
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;
  unsigned char* data() { return bytes_; }
  const unsigned char* data() const { return bytes_; }

 private:
  unsigned char bytes_[kKeyBytes] = {};
};

// The two keys of a store, derived from vault.key: one seals the items, one
// authenticates the whole file.
struct Keys {
  KeyBytes seal;
  KeyBytes mac;
};

// The numbers 1 and 2 select independent subkeys of the same master. Swapping them would make
// every stored file fail its MAC check.
void derive(const KeyBytes& master, Keys& keys) {
  crypto_kdf_derive_from_key(keys.seal.data(), kKeyBytes, 1, kKdfContext, master.data());
  crypto_kdf_derive_from_key(keys.mac.data(), kKeyBytes, 2, kKdfContext, master.data());
}

// An item as it lies in the file. Service and account are plain text, so find can match them
// without decrypting, and the password exists here just in its sealed form.
struct Item {
  std::string service;
  std::string account;
  std::string nonce;
  std::string sealed;
};

std::string associated_data(const Entry& e) { return e.service + '\0' + e.account; }

// Writes the lowest byte first whatever the machine's byte order: 300 is 0x12C and becomes 2C 01
// 00 00.
void put_u32(std::string& out, std::uint32_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}
void put_text(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// Consumes a view from the front, and each read checks the remaining length first. The viewed
// bytes must outlive the reader. A failed read returns false, and text may by then have consumed
// its length prefix, so parsing has to stop there.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool u32(std::uint32_t& n) {
    if (s_.size() < 4) return false;
    n = 0;
    // The cast to unsigned char comes first because a plain char may be signed, and a byte such as
    // 0x80 would then spread its sign over the higher bits.
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(s_[i])) << (8 * i);
    s_.remove_prefix(4);
    return true;
  }
  bool bytes(std::size_t n, std::string& out) {
    if (s_.size() < n) return false;
    out.assign(s_.substr(0, n));
    s_.remove_prefix(n);
    return true;
  }
  bool text(std::string& out) {
    std::uint32_t n = 0;
    return u32(n) && bytes(n, out);
  }
  bool done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

std::string mac_of(std::string_view body, const Keys& keys) {
  std::string mac(kMacBytes, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(mac.data()), kMacBytes,
                     reinterpret_cast<const unsigned char*>(body.data()), body.size(), keys.mac.data(), kKeyBytes);
  return mac;
}

// Layout: magic, version, item count, the items, then the MAC over everything before it. With
// service "mail", account "bob" and a 5-byte password, the header takes 13 bytes, the item 8 + 7 +
// 24 + 25 = 64 and the MAC 32, 109 in all.
std::string serialise(const std::vector<Item>& items, const Keys& keys) {
  std::string out(kMagic);
  out.push_back(static_cast<char>(kVersion));
  put_u32(out, static_cast<std::uint32_t>(items.size()));
  for (const Item& item : items) {
    put_text(out, item.service);
    put_text(out, item.account);
    out += item.nonce;
    put_text(out, item.sealed);
  }
  out += mac_of(out, keys);
  return out;
}

// The items of the file's content, after its authentication.
std::vector<Item> parse(std::string_view content, const Keys& keys) {
  // The smallest valid file holds no items and has 8 + 1 + 4 + 32 = 45 bytes. This check also
  // keeps the subtraction below from wrapping and the version byte within the body.
  if (content.size() < kMagic.size() + 1 + 4 + kMacBytes) throw StoreError(std::string(kUndecryptable));
  const std::string_view body = content.substr(0, content.size() - kMacBytes);
  const std::string expected = mac_of(body, keys);
  // The comparison takes the same time wherever the bytes differ. It runs before any field is
  // interpreted, so a wrong key and altered content both end here.
  if (sodium_memcmp(expected.data(), content.data() + body.size(), kMacBytes) != 0) {
    throw StoreError(std::string(kUndecryptable));
  }
  // authenticated: only a file this code wrote under this key gets here
  if (!body.starts_with(kMagic) || static_cast<unsigned char>(body[kMagic.size()]) != kVersion) {
    throw StoreError("credential store has an unknown format");
  }
  Reader r(body.substr(kMagic.size() + 1));
  std::uint32_t count = 0;
  if (!r.u32(count)) throw StoreError("credential store is damaged");
  std::vector<Item> items;
  for (std::uint32_t i = 0; i < count; ++i) {
    Item item;
    // A sealed text shorter than its tag is rejected here because open_item subtracts the tag size
    // without checking. The nonce has a fixed size and so carries no length prefix.
    if (!r.text(item.service) || !r.text(item.account) || !r.bytes(kNonceBytes, item.nonce) || !r.text(item.sealed) ||
        item.sealed.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) {
      throw StoreError("credential store is damaged");
    }
    items.push_back(std::move(item));
  }
  // Bytes left over after the last counted item mean that the count and the content disagree.
  if (!r.done()) throw StoreError("credential store is damaged");
  return items;
}

// Encrypts the password and returns ciphertext plus a 16-byte tag, so 10 bytes become 26. The
// nonce goes out through the parameter and must be stored with the result.
std::string seal(const Entry& e, std::string_view password, const Keys& keys, std::string& nonce) {
  nonce.assign(kNonceBytes, '\0');
  // A fresh nonce is drawn for each sealing, even when an entry is overwritten, because repeating
  // one under the same key would break the encryption. At 24 bytes, random choice makes a repeat
  // negligible.
  randombytes_buf(nonce.data(), kNonceBytes);
  const std::string ad = associated_data(e);
  std::string out(password.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &written,
                                             reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                                             reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
                                             reinterpret_cast<const unsigned char*>(nonce.data()), keys.seal.data());
  out.resize(written);
  return out;
}

std::string open_item(const Item& item, const Keys& keys) {
  // These bytes must match associated_data exactly. They tie the sealed text to its names, so one
  // moved to another entry does not open.
  const std::string ad = item.service + '\0' + item.account;
  std::string out(item.sealed.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &written, nullptr,
                                                 reinterpret_cast<const unsigned char*>(item.sealed.data()),
                                                 item.sealed.size(), reinterpret_cast<const unsigned char*>(ad.data()),
                                                 ad.size(), reinterpret_cast<const unsigned char*>(item.nonce.data()),
                                                 keys.seal.data()) != 0) {
    sodium_memzero(out.data(), out.size());
    throw StoreError(std::string(kUndecryptable));
  }
  out.resize(written);
  return out;
}

// An exclusive advisory lock on a file, released when it goes away.
class FileLock {
 public:
  explicit FileLock(const fs::path& path) {
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and with it the
    // lock. O_NOFOLLOW makes the open fail if the path's last part is a symbolic link.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw StoreError(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // errno is saved because close may change it. The close is needed here since the destructor
      // does not run when a constructor throws.
      const int err = errno;
      ::close(fd_);
      throw StoreError(fmt::format("cannot lock {}: {}", path.string(), std::strerror(err)));
    }
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// The lock has a file of its own because each write replaces the data file by rename, and a lock
// on the old file would not hold back someone opening the new one.
class FileCredentialStore : public CredentialStore {
 public:
  explicit FileCredentialStore(fs::path folder)
      : folder_(std::move(folder)),
        key_path_(folder_ / "vault.key"),
        data_path_(folder_ / "credentials.enc"),
        lock_path_(folder_ / "credentials.lock") {}

  // Adds the entry or replaces its password. Other items are written back still sealed, without
  // being decrypted.
  void set_password(const Entry& e, std::string_view password) override {
    std::lock_guard guard(mutex_);
    // The folder must exist before the lock file can be created in it.
    make_folder();
    FileLock lock(lock_path_);
    Keys keys;
    std::vector<Item> items;
    if (auto content = read_data()) {
      // With data present the key is loaded and not made, since a new key could not open the
      // existing items.
      load_keys(keys);
      items = parse(*content, keys);
    } else {
      // no file yet: a key is made for it when there is none
      load_or_make_keys(keys);
    }
    Item* found = find(items, e);
    if (found == nullptr) {
      items.push_back(Item{e.service, e.account, {}, {}});
      // The pointer is taken after push_back, which may move the vector's storage.
      found = &items.back();
    }
    found->sealed = seal(e, password, keys, found->nonce);
    write(serialise(items, keys));
  }

  std::optional<std::string> get_password(const Entry& e) override {
    // the file is replaced whole by rename: a reader needs no lock
    auto content = read_data();
    // Without a data file the answer is nullopt and the key is not touched. set_password makes the
    // key before it first writes data, so a reader that finds data can expect a key.
    if (!content) return std::nullopt;
    Keys keys;
    load_keys(keys);
    std::vector<Item> items = parse(*content, keys);
    const Item* found = find(items, e);
    if (found == nullptr) return std::nullopt;
    return open_item(*found, keys);
  }

  bool delete_credential(const Entry& e) override {
    std::lock_guard guard(mutex_);
    // This early look avoids opening a lock file, perhaps in a folder that does not exist, when
    // there is no store. The content is read again under the lock because another process may have
    // changed it in between.
    if (!read_data()) return false;
    FileLock lock(lock_path_);
    auto content = read_data();
    if (!content) return false;
    Keys keys;
    load_keys(keys);
    std::vector<Item> items = parse(*content, keys);
    Item* found = find(items, e);
    if (found == nullptr) return false;
    items.erase(items.begin() + (found - items.data()));
    // Deleting the last entry leaves a file with a count of zero, so the next set_password loads
    // the existing key.
    write(serialise(items, keys));
    return true;
  }

 private:
  // Returns a pointer into the vector, valid until the vector changes, or null when nothing
  // matches.
  template <class Items>
  static auto find(Items& items, const Entry& e) -> decltype(items.data()) {
    for (auto& item : items) {
      if (item.service == e.service && item.account == e.account) return &item;
    }
    return nullptr;
  }

  void make_folder() {
    try {
      files::make_private_folder(folder_);
    } catch (const std::system_error& e) {
      throw StoreError(fmt::format("cannot create {}: {}", folder_.string(), e.code().message()));
    }
  }

  // The file's content, or nullopt when there is none.
  std::optional<std::string> read_data() {
    try {
      return files::read_owner_only(data_path_).content;
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
      throw StoreError(fmt::format("cannot read credential store: {}", e.what()));
    }
  }

  void load_keys(Keys& keys) {
    std::string text;
    try {
      text = files::read_owner_only(key_path_, 1024).content;
    } catch (const std::system_error& e) {
      // a store without its key is as good as one under another key
      if (e.code() == std::errc::no_such_file_or_directory) throw StoreError(std::string(kUndecryptable));
      throw StoreError(fmt::format("cannot read credential store key: {}", e.what()));
    }
    use_key(text, keys);
  }

  void load_or_make_keys(Keys& keys) {
    std::string text;
    try {
      text = read_or_make_key_file(key_path_, kKeyBytes);
    } catch (const std::system_error& e) {
      throw StoreError(fmt::format("cannot make or read credential store key: {}", e.what()));
    }
    use_key(text, keys);
  }

  void use_key(std::string& text, Keys& keys) {
    const bool sized = text.size() == kKeyBytes;
    KeyBytes master;
    if (sized) std::memcpy(master.data(), text.data(), kKeyBytes);
    // The text is wiped before the size error is thrown, so both outcomes clear it. The master
    // copy is wiped when this method ends, leaving the derived keys.
    sodium_memzero(text.data(), text.size());
    if (!sized) throw StoreError(fmt::format("credential store key {} is not {} bytes", key_path_.string(), kKeyBytes));
    derive(master, keys);
  }

  void write(const std::string& content) {
    try {
      files::write_atomic(data_path_, content, 0600);
    } catch (const std::system_error& e) {
      throw StoreError(fmt::format("cannot write credential store: {}", e.what()));
    }
  }

  // Must stay declared before the other paths: members are initialised in this order, and the
  // others are built from it.
  const fs::path folder_;
  const fs::path key_path_;
  const fs::path data_path_;
  const fs::path lock_path_;
  std::mutex mutex_;
};

}  // namespace

// Overwrites the characters with zeros and keeps the length. It can clear a password that
// get_password returned as an ordinary string.
void wipe(std::string& text) noexcept {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
}

std::shared_ptr<CredentialStore> open_file_store(const fs::path& folder) {
  // sodium_init must succeed before the other libsodium calls. It returns 1 when already
  // initialised, so just a negative value is a failure and opening several stores works.
  if (sodium_init() < 0) throw StoreError("the cryptography library cannot start");
  return std::make_shared<FileCredentialStore>(folder);
}

// Throws the error set through fail_with, if there is one. Callers hold mutex_, which guards
// failure_.
void MemoryCredentialStore::check() const {
  if (failure_) throw StoreError(*failure_);
}

Entry MemoryCredentialStore::entry(std::string_view service, std::string_view account) {
  {
    // The lock covers just the failure check, as the base method works on its arguments alone. A
    // set failure therefore wins over an invalid name.
    std::lock_guard lock(mutex_);
    check();
  }
  return CredentialStore::entry(service, account);
}

void MemoryCredentialStore::set_password(const Entry& e, std::string_view password) {
  std::lock_guard lock(mutex_);
  check();
  items_[{e.service, e.account}] = std::string(password);
}

std::optional<std::string> MemoryCredentialStore::get_password(const Entry& e) {
  std::lock_guard lock(mutex_);
  check();
  auto it = items_.find({e.service, e.account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

bool MemoryCredentialStore::delete_credential(const Entry& e) {
  std::lock_guard lock(mutex_);
  check();
  return items_.erase({e.service, e.account}) > 0;
}

// Makes entry, set, get and delete throw this text until nullopt is passed. Stored items are kept,
// and size still answers.
void MemoryCredentialStore::fail_with(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

std::size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace corvanta::credentials
