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

#include "reviewer/enterprise/enterprise_state.h"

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

// The enterprise commands' settings per organisation (their own module).
using reviewer::enterprise::EnterpriseState;
using reviewer::enterprise::Region;
using reviewer::enterprise::region_from_text;
using reviewer::enterprise::region_text;

// Everything start-up registers, each created once and never replaced.
struct ManagedState {
  SttState stt;
  EnterpriseState enterprise;
};

}  // namespace corvanta::desktop::app
