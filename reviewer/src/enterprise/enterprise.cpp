/*
 * Keeps per-organisation security state: IP allowlists, versioned encryption keys and the text
 * export of an audit log. Allowlist entries go through strict CIDR parsers that must consume the
 * whole text, so an entry is either fully understood or refused. A KeyRing is guarded by two
 * mutexes, one for the key lists and one for the active version numbers. Code that holds both
 * takes the keys lock first, and new locking has to keep that order. Failures leave as
 * EnterpriseError, AuditError or KeyRingError.
 */
#include "corvanta/reviewer/enterprise.h"

#include <fmt/format.h>

#include <algorithm>

#include "corvanta/crypto/crypto.h"
#include "corvanta/crypto/sealing.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"

namespace corvanta::reviewer::enterprise {
namespace {

auto& logger() { return log::logger("corvanta_reviewer::enterprise::key_rotation"); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Gives -1 for a character that is not a hex digit, which ipv6_groups uses to find the end of a
// group.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `min`..`max` decimal digits at `i` as a number no larger than
// `limit`; moves `i` past them.
std::optional<unsigned> decimal(std::string_view s, std::size_t& i, std::size_t min, std::size_t max, unsigned limit) {
  // Digits past `max` stay unread, so "1234" with a maximum of 3 yields 123 and leaves `i` at the
  // "4", where the caller's check for "." or "/" refuses it. The small maxima used here also keep
  // `v` from overflowing.
  std::size_t n = 0;
  unsigned v = 0;
  while (i + n < s.size() && n < max && is_digit(s[i + n])) v = v * 10 + static_cast<unsigned>(s[i + n++] - '0');
  // On failure `i` has not moved.
  if (n < min || v > limit) return std::nullopt;
  i += n;
  return v;
}

// a.b.c.d at `i`, each part one to three digits of 0-255
bool ipv4_address(std::string_view s, std::size_t& i, std::uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    auto v = decimal(s, i, 1, 3, 255);
    if (!v) return false;
    out[part] = static_cast<std::uint8_t>(*v);
  }
  return true;
}

std::optional<IpNetwork> ipv4_network(std::string_view s) {
  IpNetwork net;
  std::size_t i = 0;
  if (!ipv4_address(s, i, net.address.data())) return std::nullopt;
  if (i >= s.size() || s[i] != '/') return std::nullopt;
  ++i;
  auto prefix = decimal(s, i, 1, 2, 32);
  if (!prefix || i != s.size()) return std::nullopt;
  net.prefix = static_cast<std::uint8_t>(*prefix);
  return net;
}

// The groups of one side of "::" (or of the whole address): groups of one
// to four hex digits joined by ":", the last possibly a dotted IPv4 part
// (two groups), which sets `dotted`. Stops before "::", "/" or the end.
bool ipv6_groups(std::string_view s, std::size_t& i, std::vector<std::uint16_t>& groups, bool& dotted) {
  // An empty side is valid here, as after the "::" in "::/0" or "fe80::/10"; the group count in
  // ipv6_network decides whether the address as a whole is complete.
  if (i >= s.size() || s[i] == '/') return true;
  while (true) {
    // a dotted tail: digits followed by "."
    std::size_t j = i;
    while (j < s.size() && is_digit(s[j])) ++j;
    // The digits are only looked at, not consumed: "10:" falls through and is read as the hex
    // group 0x10, while "10." restarts at `i` as IPv4.
    if (j < s.size() && s[j] == '.' && j > i) {
      dotted = true;
      std::uint8_t v4[4];
      if (!ipv4_address(s, i, v4)) return false;
      groups.push_back(static_cast<std::uint16_t>(v4[0] << 8 | v4[1]));
      groups.push_back(static_cast<std::uint16_t>(v4[2] << 8 | v4[3]));
      return true;  // nothing may follow the dotted part
    }
    std::size_t n = 0;
    unsigned v = 0;
    while (i + n < s.size() && n < 4 && hex_value(s[i + n]) >= 0)
      v = v * 16 + static_cast<unsigned>(hex_value(s[i + n++]));
    if (n == 0) return false;
    i += n;
    groups.push_back(static_cast<std::uint16_t>(v));
    if (groups.size() > 8) return false;
    if (i >= s.size() || s[i] != ':') return true;
    if (i + 1 < s.size() && s[i + 1] == ':') return true;  // "::" is the caller's
    ++i;
  }
}

// Reads the groups before "::" into `head` and those after it into `tail`, then fills the gap with
// zeros. A second "::" is refused, because the text left after `tail` has to start with "/".
std::optional<IpNetwork> ipv6_network(std::string_view s) {
  std::size_t i = 0;
  std::vector<std::uint16_t> head, tail;
  bool compressed = false;
  bool dotted = false;  // the dotted part can only end the address
  if (s.substr(0, 2) == "::") {
    compressed = true;
    i = 2;
    if (!ipv6_groups(s, i, tail, dotted)) return std::nullopt;
  } else {
    if (!ipv6_groups(s, i, head, dotted)) return std::nullopt;
    if (s.substr(i, 2) == "::") {
      if (dotted) return std::nullopt;
      compressed = true;
      i += 2;
      if (!ipv6_groups(s, i, tail, dotted)) return std::nullopt;
    }
  }
  // "::" stands for at least one group of zeros
  if (compressed ? head.size() + tail.size() > 7 : head.size() != 8) return std::nullopt;
  if (i >= s.size() || s[i] != '/') return std::nullopt;
  ++i;
  auto prefix = decimal(s, i, 1, 3, 128);
  if (!prefix || i != s.size()) return std::nullopt;
  IpNetwork net;
  net.v6 = true;
  std::vector<std::uint16_t> all = head;
  // Cannot underflow: the count check leaves at most 7 groups in `tail`. For "2001:db8::1/32" the
  // head grows from 2 groups to 7 and the tail adds the last one. Without "::" the head already
  // has 8 and nothing changes.
  all.resize(8 - tail.size(), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  for (std::size_t g = 0; g < 8; ++g) {
    // The groups are stored high byte first, in network order.
    net.address[2 * g] = static_cast<std::uint8_t>(all[g] >> 8);
    net.address[2 * g + 1] = static_cast<std::uint8_t>(all[g] & 0xff);
  }
  net.prefix = static_cast<std::uint8_t>(*prefix);
  return net;
}

}  // namespace

EnterpriseError EnterpriseError::ip_not_allowed(std::string_view org_id, std::string_view ip) {
  return {Kind::ip_not_allowed, fmt::format("IP not in allowlist for org {}: {}", org_id, ip)};
}
EnterpriseError EnterpriseError::invalid_cidr(std::string_view entry) {
  return {Kind::invalid_cidr, fmt::format("Invalid CIDR: {}", entry)};
}
EnterpriseError EnterpriseError::org_not_found(std::string_view org_id) {
  return {Kind::org_not_found, fmt::format("Org not found: {}", org_id)};
}

AuditError AuditError::org_id_required() { return {Kind::org_id_required, "org_id is required"}; }
AuditError AuditError::invalid_time_range() { return {Kind::invalid_time_range, "Invalid time range: from > to"}; }
AuditError AuditError::chain_verification(std::uint64_t seq, std::string_view expected, std::string_view got) {
  return {Kind::chain_verification,
          fmt::format("Chain verification failed at sequence {}: expected {}, got {}", seq, expected, got)};
}
AuditError AuditError::serialization(std::string_view message) {
  return {Kind::serialization, fmt::format("Serialization error: {}", message)};
}

// The IPv6 reader gets whatever the IPv4 reader refuses, so nullopt means that the text fits
// neither form.
std::optional<IpNetwork> parse_cidr(std::string_view text) {
  if (auto v4 = ipv4_network(text)) return v4;
  return ipv6_network(text);
}

// The first bad entry throws with its text, so the caller gets a complete list or none.
std::vector<IpNetwork> parse_cidr_list(const std::vector<std::string>& cidrs) {
  std::vector<IpNetwork> out;
  out.reserve(cidrs.size());
  for (const std::string& entry : cidrs) {
    auto net = parse_cidr(entry);
    if (!net) throw EnterpriseError::invalid_cidr(entry);
    out.push_back(*net);
  }
  return out;
}

void set_ip_allowlist(IpAllowlistMap& map, IpAllowlist list) {
  // Runs before the map is touched: a bad entry throws and the organisation's earlier list stays
  // in force.
  parse_cidr_list(list.cidrs);  // only the texts are kept
  // Copied out because `list`, with its org_id, is moved in the same call that needs the key.
  std::string org = list.org_id;
  map.insert_or_assign(std::move(org), std::move(list));
}

KeyBytes& KeyBytes::operator=(const KeyBytes& other) {
  // Without this test a self-assignment would wipe the key before copying it. The wipe comes
  // before the assignment, which may free or overwrite the old storage.
  if (this != &other) {
    crypto::wipe(bytes_);
    bytes_ = other.bytes_;
  }
  return *this;
}

KeyBytes& KeyBytes::operator=(KeyBytes&& other) noexcept {
  if (this != &other) {
    crypto::wipe(bytes_);
    bytes_ = std::move(other.bytes_);
    // A move may leave bytes behind in the source, so it is wiped too; a moved-from KeyBytes holds
    // no usable key.
    crypto::wipe(other.bytes_);
  }
  return *this;
}

KeyBytes::~KeyBytes() { crypto::wipe(bytes_); }

KeyBytes new_key() { return KeyBytes(crypto::random_bytes(kKeyBytes)); }

// Returns a copy, so the caller's key stays valid after the locks are released. Throws
// KeyRingError if the organisation has no active version or the list lacks that version.
KeyVersion current_key_version(const KeyRing& ring, std::string_view org_id) {
  std::uint32_t active = 0;
  {
    // Released before the keys lock is taken, so this reader never holds both and cannot deadlock
    // with the writers, which lock in the opposite order. A rotation in between does no harm: the
    // old version stays in the list and is returned.
    std::shared_lock lock(ring.active_mutex);
    auto it = ring.active.find(std::string(org_id));
    if (it == ring.active.end()) throw KeyRingError(fmt::format("no active key version for org {}", org_id));
    active = it->second;
  }
  std::shared_lock lock(ring.keys_mutex);
  if (auto it = ring.keys.find(std::string(org_id)); it != ring.keys.end())
    for (const KeyVersion& k : it->second)
      if (k.version == active) return k;
  throw KeyRingError(fmt::format("key version {} not found", active));
}

void record_key_version(KeyRing& ring, KeyVersion key) {
  std::unique_lock keys_lock(ring.keys_mutex);
  const std::string org = key.org_id;
  const std::uint32_t version = key.version;
  auto& list = ring.keys[org];
  list.push_back(std::move(key));
  // rotate_key takes the last element as the highest version, so the list must stay sorted even
  // when versions are recorded out of order. Equal versions keep their order of insertion, and
  // current_key_version finds the first.
  std::stable_sort(list.begin(), list.end(),
                   [](const KeyVersion& a, const KeyVersion& b) { return a.version < b.version; });
  std::unique_lock active_lock(ring.active_mutex);
  // Sets the active version only for an organisation that has none: recording 3 and then 5 leaves
  // 3 active. Switching is left to rotate_key.
  ring.active.try_emplace(org, version);
}

// Appends a key one above the highest recorded version and makes it active; older versions stay in
// the list and can still be looked up. With versions 1 to 4 the new one is 5, and an organisation
// without keys ends with 1 and 2, of which 2 is active.
RotationOutcome rotate_key(KeyRing& ring, std::string_view org_id) {
  const std::string org(org_id);
  // the versions are chosen and taken under one hold of the keys lock, so
  // two rotations of one organisation at once never make the same version
  KeyBytes first = new_key();
  KeyBytes key = new_key();
  std::uint32_t next = 0;
  {
    std::unique_lock keys_lock(ring.keys_mutex);
    auto& list = ring.keys[org];
    // an organisation without keys gets its first one, then the rotation
    if (list.empty()) list.push_back(KeyVersion{org, std::move(first), 1});
    next = list.back().version + 1;
    list.push_back(KeyVersion{org, std::move(key), next});
    // Taken while the keys lock is still held, so the active number changes together with the list
    // and two rotations cannot leave the older version active.
    std::unique_lock active_lock(ring.active_mutex);
    ring.active.insert_or_assign(org, next);
  }
  logger().info("Key rotation started org_id={} old_version={} new_version={}", org, next - 1, next);
  logger().info("Key rotation complete org_id={} new_version={} rows_rotated={}", org, next, 0);
  return {next, 0};
}

// Writes one JSON object per line, in the order given. The stored hashes are copied out and not
// checked against each other.
std::string export_audit_log(const std::vector<AuditEntry>& entries) {
  std::string out;
  try {
    for (const AuditEntry& e : entries) {
      // The separator goes before each entry but the first, so the text has no final newline and
      // an empty log gives an empty string.
      if (!out.empty()) out += '\n';
      json::Writer w(out);
      w.begin_object();
      w.key("seq").value(e.seq);
      w.key("org_id").value(e.org_id);
      w.key("ts").value(e.ts);
      w.key("actor").value(e.actor);
      w.key("action").value(e.action);
      w.key("resource").value(e.resource);
      w.key("result").value(e.result);
      w.key("prev_hash").value(e.prev_hash);
      w.key("hash").value(e.hash);
      w.end_object();
    }
  } catch (const std::exception& ex) {
    throw AuditError::serialization(ex.what());
  }
  return out;
}

}  // namespace corvanta::reviewer::enterprise
