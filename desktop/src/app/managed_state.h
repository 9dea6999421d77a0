#pragma once
// The long-lived state that start-up creates once, before the window opens,
// and that the command handler lends to the commands that need it: the
// speech model in use and the enterprise settings per organisation. Both
// are handles: copies share the one underlying object, so a command that
// keeps a copy beyond its answer sees the same data as every other.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvanta::desktop::app {

// A loaded speech model; defined by the speech commands. Shared: a
// transcription keeps the model it started with alive while another is
// installed.
struct SttContext;

// The speech model in use. Nothing in it until a model is installed; the
// size name and the model are always set together.
class SttState {
 public:
  struct Record {
    std::optional<std::string> model_size;  // "tiny", "base" or "small"
    std::shared_ptr<const SttContext> context;
  };

  // Holds the lock; an exception that leaves a scope holding it marks the
  // state poisoned, since the record may be half changed.
  class Guard {
   public:
    Record& operator*() const { return *record_; }
    Record* operator->() const { return record_; }
    ~Guard();
    Guard(Guard&&) = delete;

   private:
    friend class SttState;
    Guard(std::unique_lock<std::mutex> lock, Record* record, bool* poisoned);
    std::unique_lock<std::mutex> lock_;
    Record* record_;
    bool* poisoned_;
    int exceptions_at_entry_;
  };

  SttState();

  // Takes the lock. Throws std::runtime_error "STT lock poisoned: poisoned
  // lock: another task failed inside" once a holder failed with it held.
  Guard lock() const;

 private:
  struct Shared {
    std::mutex mutex;
    bool poisoned = false;  // guarded by mutex
    Record record;
  };
  std::shared_ptr<Shared> shared_;
};

enum class Region : std::uint8_t { us, eu, ap, any };
// "us", "eu", "ap", "any".
std::string_view region_text(Region r);
// The region of that exact text; nullopt for any other.
std::optional<Region> region_from_text(std::string_view text);

struct KeyVersion {
  std::string org_id;
  std::string key;  // 32 random bytes; never leaves the ring
  std::uint32_t version = 0;  // from 1
};

// Keys per organisation and the active version of each. Whoever needs both
// locks takes keys_mutex first.
struct KeyRing {
  std::shared_mutex keys_mutex;
  std::unordered_map<std::string, std::vector<KeyVersion>> keys;  // ascending version
  std::shared_mutex active_mutex;
  std::unordered_map<std::string, std::uint32_t> active;
};

struct IpAllowlist {
  std::string org_id;
  std::vector<std::string> cidrs;  // as given: order and duplicates kept
};

struct SsoConfig {
  std::string org_id;
  std::string entity_id;
  std::string metadata_url;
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

// The enterprise commands' settings per organisation, in memory only: empty
// at every start and lost at exit (the allow-lists alone mirror a table).
// Org ids are compared byte for byte.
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

// Everything start-up registers, each created once and never replaced.
struct ManagedState {
  SttState stt;
  EnterpriseState enterprise;
};

}  // namespace corvanta::desktop::app
