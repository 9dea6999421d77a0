#pragma once
// EnterpriseState: the enterprise commands' settings per organisation, in
// memory only. Start-up creates it once, empty, before any window or
// command exists; it is gone at exit (the allow-lists alone mirror a
// table). Org ids are compared byte for byte.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvanta/reviewer/enterprise.h"

namespace corvanta::desktop::reviewer::enterprise {

using corvanta::reviewer::enterprise::IpAllowlist;
using corvanta::reviewer::enterprise::KeyRing;
using corvanta::reviewer::enterprise::KeyVersion;

enum class Region : std::uint8_t { us, eu, ap, any };
// "us", "eu", "ap", "any".
std::string_view region_text(Region r);
// The region of that exact text; nullopt for any other.
std::optional<Region> region_from_text(std::string_view text);

struct SsoConfig {
  std::string org_id;
  std::string entity_id;
  std::string metadata_url;  // the identity provider's sign-in address
  std::string certificate;
  std::string acs_url;
  std::optional<std::string> name_id_format;
};

struct RotationRecord {
  std::string org_id;
  std::uint32_t new_version = 0;
  std::uint64_t rows_rotated = 0;
  std::string rotated_at;  // %Y-%m-%dT%H:%M:%SZ
};

// One collection behind its own lock. The lock is never held across a
// database call, a network call or a wait, nor together with another
// collection's lock.
template <class T>
struct Locked {
  std::mutex mutex;
  T value;
};

// Copies share the five collections.
struct EnterpriseState {
  std::shared_ptr<KeyRing> key_ring = std::make_shared<KeyRing>();
  std::shared_ptr<Locked<std::unordered_map<std::string, IpAllowlist>>> ip_allowlists =
      std::make_shared<Locked<std::unordered_map<std::string, IpAllowlist>>>();
  std::shared_ptr<Locked<std::unordered_map<std::string, Region>>> residency =
      std::make_shared<Locked<std::unordered_map<std::string, Region>>>();
  // at most one record per org: a change removes the org's record and appends the new one
  std::shared_ptr<Locked<std::vector<SsoConfig>>> sso_configs = std::make_shared<Locked<std::vector<SsoConfig>>>();
  // in the order of the rotations
  std::shared_ptr<Locked<std::vector<RotationRecord>>> rotation_history =
      std::make_shared<Locked<std::vector<RotationRecord>>>();
};

}  // namespace corvanta::desktop::reviewer::enterprise
