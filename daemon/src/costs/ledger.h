#pragma once
// The cost ledger: one CostEntry per priced model call and one per cloud
// sandbox's compute charge, kept in recording order, with running totals per
// UTC day, and rewritten whole into the cost log (cost_entries.json) after
// each new entry so that it survives a restart.
//
// One CostTracker per daemon, behind its own blocking lock: every function
// below expects the caller to hold `mutex` for one synchronous stretch
// (file writes included) and never to wait on anything asynchronous while
// holding it.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "costs/cost_records.h"
#include "corvanta/json/value.h"

namespace corvanta::runtime {
class Clock;
}

namespace corvanta::daemon::costs {

// Recording keeps at most this many entries (the oldest go first).
inline constexpr std::size_t kMaxCostEntries = 10'000;
// Recording drops the per-day totals older than this many days once more
// than that many days are held.
inline constexpr std::uint64_t kDailyRetentionDays = 90;
// The model and provider of a sandbox's compute entry.
inline constexpr std::string_view kComputeModel = "cloud-compute";

// The totals of one UTC day.
struct DailyCost {
  std::string date;
  double total_cost_usd = 0.0;
  std::map<std::string, double> by_provider;
  std::uint64_t total_tokens = 0;  // input plus output; cached tokens are not counted
  bool operator==(const DailyCost&) const = default;
};

struct CostTracker {
  // A ledger with the default budget; without a log path it lives in memory
  // only. The clock gives the wall time (the system's when none is given).
  explicit CostTracker(std::optional<std::filesystem::path> log_path,
                       std::shared_ptr<const runtime::Clock> clock = nullptr);

  std::mutex mutex;
  BudgetConfig budget;
  std::vector<CostEntry> entries;  // oldest first
  // Each entry's object as the cost log holds it, so that a flush joins
  // texts instead of writing every entry again. In step with `entries`
  // when the two sizes agree; the functions below keep it so (a ledger
  // without a log keeps none). Entries
  // loaded or set by hand leave it apart, and the next flush writes all the
  // texts anew; a change of an entry in place elsewhere must clear it.
  std::deque<std::string> entry_texts;
  std::optional<std::filesystem::path> log_path;
  std::unordered_map<std::string, DailyCost> daily;  // day key -> totals
  std::shared_ptr<const runtime::Clock> clock;

  // The wall time in whole seconds since the Unix epoch (0 before it).
  std::uint64_t now_unix_secs() const;
};

// Where the daemon keeps its cost log: <data dir>/cost_entries.json with
// --data-dir, else cost_entries.json in files::app_data_dir() (the folder
// "corvanta" relative to the working folder when no home folder is known).
std::filesystem::path cost_log_path(const std::optional<std::filesystem::path>& data_dir);

struct LoadOutcome {
  std::size_t count = 0;
  std::optional<std::string> error;  // "read failed: ..." or "deserialize failed: ..."
};

// Reads the cost log into the empty ledger. A missing log or one of white
// space only gives 0. A log that fails to load is renamed to
// cost_entries.json.bad (logged), so that the first flush cannot replace the
// only copy of what it held; the ledger then starts empty.
LoadOutcome load_cost_entries(CostTracker& tracker);

// Reads a cost log's text: a JSON array of entries, the first bad one
// failing the whole text with its line and column.
std::optional<std::vector<CostEntry>> read_cost_log(std::string_view text, std::string& error);

// Rewrites the cost log through cost_entries.tmp beside it (synced, then
// renamed over the log); the folder is not created. Returns the error text:
// "write tmp failed: ..." or "rename failed: ...".
std::optional<std::string> flush_cost_log(CostTracker& tracker);

struct BudgetLine;
// Adds the entry to its day's totals and to the list (trimmed to 10,000,
// days older than 90 pruned), flushes, and returns the budget lines that
// are exceeded or in warning. A cost that is not finite is recorded as 0
// (with a warning): the log could not be read back otherwise. A failed
// flush is reported on standard error and at warning level; the entry stays.
std::vector<BudgetLine> record_cost_entry(CostTracker& tracker, CostEntry entry);

// The one compute entry of a sandbox, made or updated in place (cost,
// minutes, time now); an update is flushed too and moves the day totals by
// the change of cost.
void record_cloud_compute_cost(CostTracker& tracker, const std::string& sandbox_id, std::uint64_t compute_minutes,
                               double cost_usd);

// The entries whose model is exactly "cloud-compute", in list order.
std::vector<const CostEntry*> cloud_compute_entries(std::span<const CostEntry> entries);

// Appends the entry's JSON object, as the cost log holds it.
void write_cost_entry(const CostEntry& entry, std::string& out);

// The UTC date of a Unix time as YYYY-MM-DD.
std::string cost_day_key(std::uint64_t timestamp);
// 00:00:00 UTC on the first of the month of a Unix time.
std::uint64_t month_start(std::uint64_t timestamp);

}  // namespace corvanta::daemon::costs
