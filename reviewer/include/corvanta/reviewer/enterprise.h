#pragma once
// What the organisation administrator's settings rest on, in memory and
// free of storage and network: CIDR allow-lists, the key ring with its
// rotation, and the audit log's JSON Lines export.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvanta::reviewer::enterprise {

// A failure of the allow-list operations; what() is the display text.
class EnterpriseError : public std::runtime_error {
 public:
  enum class Kind { ip_not_allowed, invalid_cidr, org_not_found };
  // "IP not in allowlist for org {org_id}: {ip}"
  static EnterpriseError ip_not_allowed(std::string_view org_id, std::string_view ip);
  // "Invalid CIDR: {entry}"
  static EnterpriseError invalid_cidr(std::string_view entry);
  // "Org not found: {org_id}"
  static EnterpriseError org_not_found(std::string_view org_id);
  Kind kind() const noexcept { return kind_; }

 private:
  EnterpriseError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

// A failure of the audit log; what() is the display text.
class AuditError : public std::runtime_error {
 public:
  enum class Kind { org_id_required, invalid_time_range, chain_verification, serialization };
  // "org_id is required"
  static AuditError org_id_required();
  // "Invalid time range: from > to"
  static AuditError invalid_time_range();
  // "Chain verification failed at sequence {seq}: expected {expected}, got {got}"
  static AuditError chain_verification(std::uint64_t seq, std::string_view expected, std::string_view got);
  // "Serialization error: {message}"
  static AuditError serialization(std::string_view message);
  Kind kind() const noexcept { return kind_; }

 private:
  AuditError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

// --- IP allow-lists ---

// One network: the address bytes (4 for IPv4, 16 for IPv6) and the prefix
// length. Host bits past the prefix are kept as written.
struct IpNetwork {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};
  std::uint8_t prefix = 0;
};

// One CIDR text by this grammar, consumed to its last character, no white
// space: IPv4 as four decimal parts of one to three digits (0-255), "/",
// one or two digits (0-32); else IPv6 in its standard text form (at most one
// "::", an optional dotted IPv4 tail), "/", one to three digits (0-128).
// nullopt for anything else, a text without "/" included.
std::optional<IpNetwork> parse_cidr(std::string_view text);

// Every entry in order; the first that does not parse throws
// EnterpriseError::invalid_cidr with its text, and the rest are not read.
std::vector<IpNetwork> parse_cidr_list(const std::vector<std::string>& cidrs);

struct IpAllowlist {
  std::string org_id;
  std::vector<std::string> cidrs;  // as given: order and duplicates kept
};
using IpAllowlistMap = std::unordered_map<std::string, IpAllowlist>;

// Validates the list, then replaces the organisation's entry; a list that
// does not validate throws and leaves the map as it was. The caller holds
// the map's lock.
void set_ip_allowlist(IpAllowlistMap& map, IpAllowlist list);

// --- keys ---

// 32 key bytes that are overwritten when released: they never leave the
// ring, are never logged, answered or stored.
class KeyBytes {
 public:
  KeyBytes() = default;
  explicit KeyBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  KeyBytes(const KeyBytes&) = default;
  KeyBytes(KeyBytes&&) noexcept = default;
  KeyBytes& operator=(const KeyBytes& other);
  KeyBytes& operator=(KeyBytes&& other) noexcept;
  ~KeyBytes();
  std::size_t size() const noexcept { return bytes_.size(); }
  // For the ring's own use; never for display.
  std::string_view bytes() const noexcept { return bytes_; }

 private:
  std::string bytes_;
};

inline constexpr std::size_t kKeyBytes = 32;
// kKeyBytes fresh bytes from the operating system's secure generator.
KeyBytes new_key();

struct KeyVersion {
  std::string org_id;
  KeyBytes key;
  std::uint32_t version = 0;  // from 1
};

// Each organisation's versions (ascending) and its active version, each
// map behind its own lock; whoever holds both takes keys_mutex first.
struct KeyRing {
  mutable std::shared_mutex keys_mutex;
  std::unordered_map<std::string, std::vector<KeyVersion>> keys;
  mutable std::shared_mutex active_mutex;
  std::unordered_map<std::string, std::uint32_t> active;
};

// Why an organisation has no current key; callers read either as "none".
class KeyRingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A copy of the organisation's active version. Throws KeyRingError when
// the organisation has none, or when its active version is not held.
KeyVersion current_key_version(const KeyRing& ring, std::string_view org_id);

// Adds the version (kept sorted, stably); it becomes active only when the
// organisation has no active version.
void record_key_version(KeyRing& ring, KeyVersion key);

struct RotationOutcome {
  std::uint32_t new_version = 0;
  std::uint64_t rows_rotated = 0;  // nothing is encrypted with the keys: always 0
};

// A new key one version above the highest held, made active; an
// organisation without an active key gets version 1 first, so its first
// rotation gives 2. Logs "Key rotation started" and "Key rotation complete"
// with the versions, never the key.
RotationOutcome rotate_key(KeyRing& ring, std::string_view org_id);

// --- audit log ---

struct AuditEntry {
  std::uint64_t seq = 0;
  std::string org_id, ts, actor, action, resource, result, prev_hash, hash;
};

// One compact JSON object per entry, keys in the order of AuditEntry,
// joined by "\n" (none after the last); no entries give "". Hashes are
// written as given, not checked. Throws AuditError::serialization.
std::string export_audit_log(const std::vector<AuditEntry>& entries);

}  // namespace corvanta::reviewer::enterprise
