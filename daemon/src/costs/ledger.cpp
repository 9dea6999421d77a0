/*
 * Keeps the list of cost entries in memory together with per-day totals, and mirrors the entries
 * to a JSON log on disk. Loading reads the whole log and rebuilds the totals from it; each
 * recording updates totals and entries, trims both, then rewrites the log through a temporary
 * file. Each entry's JSON text is cached in entry_texts, index for index with entries, so that a
 * flush need not serialise old entries again. The functions here take no lock themselves, so
 * callers must keep calls on one tracker from overlapping.
 */
#include "costs/ledger.h"

#include <date/date.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "costs/summaries.h"
#include "corvanta/files/files.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/text/utf8.h"

namespace corvanta::daemon::costs {
namespace fs = std::filesystem;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::costs"); }

// Tokens are input plus output; a provider seen for the first time that day starts from 0.
void add_to_day(DailyCost& day, const CostEntry& e) {
  day.total_cost_usd += e.cost_usd;
  day.by_provider[e.provider] += e.cost_usd;
  day.total_tokens += e.input_tokens + e.output_tokens;
}

DailyCost& day_of(CostTracker& tracker, std::uint64_t timestamp) {
  std::string key = cost_day_key(timestamp);
  // The key is passed as an lvalue and so copied into the map, which leaves it intact to be moved
  // into the date below.
  auto [it, inserted] = tracker.daily.try_emplace(key);
  if (inserted) it->second.date = std::move(key);
  return it->second;
}

// The log's name with its extension replaced: cost_entries.tmp.
fs::path temp_path_of(const fs::path& log) {
  // Only the extension changes, so the temporary file sits in the log's own directory and the
  // later rename does not cross file systems.
  fs::path temp = log;
  temp.replace_extension("tmp");
  return temp;
}

// The reason of a file error without the path that files:: puts in front.
std::string reason(const std::system_error& e) { return e.code().message(); }

}  // namespace

// Without a path the tracker lives in memory only: loading and flushing return at once.
CostTracker::CostTracker(std::optional<fs::path> path, std::shared_ptr<const runtime::Clock> c)
    : log_path(std::move(path)), clock(c ? std::move(c) : std::make_shared<runtime::SystemClock>()) {}

std::uint64_t CostTracker::now_unix_secs() const {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count();
  // A clock before 1970 gives 0, since a negative count would turn into a huge unsigned one.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// A given directory wins, then the application's data directory; if that cannot be found, the path
// is relative to the working directory.
fs::path cost_log_path(const std::optional<fs::path>& data_dir) {
  if (data_dir) return *data_dir / "cost_entries.json";
  try {
    return files::app_data_dir() / "cost_entries.json";
  } catch (const std::exception&) {
    return fs::path("corvanta") / "cost_entries.json";
  }
}

// Whole UTC days since 1970: 1,700,000,000 / 86,400 is day 19,675, giving "2023-11-14". The zero
// padding makes text order equal date order for four-digit years, which the pruning in
// record_cost_entry relies on.
std::string cost_day_key(std::uint64_t timestamp) {
  const date::sys_days day{date::days{static_cast<std::int64_t>(timestamp / 86'400)}};
  const date::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Midnight UTC on the first of the month: 1,700,000,000 falls in November 2023 and gives
// 1,698,796,800.
std::uint64_t month_start(std::uint64_t timestamp) {
  const date::sys_days day{date::days{static_cast<std::int64_t>(timestamp / 86'400)}};
  const date::year_month_day ymd{day};
  const date::sys_days first{ymd.year() / ymd.month() / date::day{1}};
  return static_cast<std::uint64_t>(first.time_since_epoch().count()) * 86'400;
}

// All or nothing: one entry that does not read rejects the whole log, and error is written only in
// that case.
std::optional<std::vector<CostEntry>> read_cost_log(std::string_view text, std::string& error) {
  auto doc = json::parse(text);
  if (!doc) {
    error = doc.error().to_string();
    return std::nullopt;
  }
  json::fields::Failure failure;
  std::vector<CostEntry> entries;
  if (!doc->is_array()) {
    json::fields::fail_at(*doc, failure, json::fields::invalid_type(*doc, "a sequence"));
  } else {
    entries.resize(doc->as_array().size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!read_cost_entry(doc->as_array()[i], entries[i], failure)) break;
      // Clears the offset after an entry that read, so that a later failure cannot report a
      // position from an earlier entry.
      failure.offset = json::no_offset;
    }
  }
  if (!failure.text.empty()) {
    json::Error e(failure.text, failure.offset);
    e.locate(text);
    error = e.to_string();
    return std::nullopt;
  }
  return entries;
}

// Appends to what the tracker holds, so it is meant for an empty one: loading the same log twice
// would double both entries and totals. A log that does not read leaves the tracker unchanged.
LoadOutcome load_cost_entries(CostTracker& tracker) {
  if (!tracker.log_path) return {};
  const fs::path& path = *tracker.log_path;
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return {};
  std::string error;
  std::optional<std::vector<CostEntry>> entries;
  try {
    const std::string text = text::read_utf8_file(path);
    // A blank file counts as an empty log, not as a damaged one, and stays where it is.
    if (text::trim_unicode_whitespace(text).empty()) return {};
    entries = read_cost_log(text, error);
    if (!entries) error = "deserialize failed: " + error;
  } catch (const std::system_error& e) {
    error = "read failed: " + reason(e);
  } catch (const std::exception& e) {
    error = std::string("read failed: ") + e.what();
  }
  if (!entries) {
    // the next flush would replace the only copy of what the log held
    fs::path aside = path;
    // Appended, not put in place of the extension: cost_entries.json becomes
    // cost_entries.json.bad.
    aside += ".bad";
    fs::rename(path, aside, ec);
    if (ec) {
      lg().warn("Could not set the unreadable cost log aside as {}: {}", aside.string(), ec.message());
    } else {
      lg().warn("Set the unreadable cost log aside as {}", aside.string());
    }
    return {0, std::move(error)};
  }
  for (CostEntry& e : *entries) {
    // The totals are not stored in the log, so they are rebuilt here; this must precede the move
    // on the next line, which empties the entry.
    add_to_day(day_of(tracker, e.timestamp), e);
    tracker.entries.push_back(std::move(e));
  }
  return {tracker.entries.size(), std::nullopt};
}

void write_cost_entry(const CostEntry& entry, std::string& out) { write_cost_entry_object(out, entry); }

namespace {

std::string entry_text(const CostEntry& entry) {
  std::string text;
  write_cost_entry(entry, text);
  return text;
}

}  // namespace

// Writes the complete log each time and returns the error text, or none on success or without a
// path. The log is replaced only after the temporary file was written, so a failed write leaves
// the previous log in place.
std::optional<std::string> flush_cost_log(CostTracker& tracker) {
  if (!tracker.log_path) return std::nullopt;
  std::deque<std::string>& texts = tracker.entry_texts;
  // Only the counts are compared. Code that changes an entry in place must therefore renew its
  // cached text too, or the old text is written.
  if (texts.size() != tracker.entries.size()) {
    texts.clear();
    for (const CostEntry& e : tracker.entries) texts.push_back(entry_text(e));
  }
  // the texts are written from where they are kept: a log of thousands of
  // entries is megabytes, copied into one buffer on every recording before
  std::vector<std::string_view> pieces;
  // Three entries need 3 texts, 2 commas and 2 brackets, which is 7, or 2 * 3 + 1. The pieces are
  // views into the cache, which must not change until the write is done.
  pieces.reserve(2 * texts.size() + 1);
  pieces.push_back("[");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) pieces.push_back(",");
    pieces.push_back(texts[i]);
  }
  pieces.push_back("]");
  const fs::path temp = temp_path_of(*tracker.log_path);
  try {
    files::write_synced(temp, pieces, 0600);
  } catch (const std::system_error& e) {
    return "write tmp failed: " + reason(e);
  }
  try {
    files::replace_synced(temp, *tracker.log_path);
  } catch (const std::system_error& e) {
    return "rename failed: " + reason(e);
  }
  return std::nullopt;
}

namespace {

// A failed flush is reported but not passed on: the entry stays in memory, and the next flush
// writes it along with the rest.
void flush_after_recording(CostTracker& tracker) {
  if (auto error = flush_cost_log(tracker)) {
    std::fprintf(stderr, "[CostTracker] flush failed: %s\n", error->c_str());
    std::fflush(stderr);
    lg().warn("Cost log flush failed: {}", *error);
  }
}

}  // namespace

std::vector<BudgetLine> record_cost_entry(CostTracker& tracker, CostEntry entry) {
  // One NaN added to a day's total would make it NaN for good, since subtracting the entry again
  // does not bring the sum back.
  if (!std::isfinite(entry.cost_usd)) {
    lg().warn("Cost entry {} has a cost that is not a finite number; recorded as 0", entry.id);
    entry.cost_usd = 0.0;
  }
  add_to_day(day_of(tracker, entry.timestamp), entry);
  // texts that were apart are written anew by the flush
  const bool in_step = tracker.log_path && tracker.entry_texts.size() == tracker.entries.size();
  if (in_step) {
    tracker.entry_texts.push_back(entry_text(entry));
  } else {
    tracker.entry_texts.clear();
  }
  tracker.entries.push_back(std::move(entry));
  // Drops the oldest positions, and can drop several at once: a loaded log 2 entries over the
  // limit loses 3 on the next recording. Day totals keep the cost of dropped entries.
  if (tracker.entries.size() > kMaxCostEntries) {
    const auto dropped = static_cast<std::ptrdiff_t>(tracker.entries.size() - kMaxCostEntries);
    tracker.entries.erase(tracker.entries.begin(), tracker.entries.begin() + dropped);
    if (in_step) tracker.entry_texts.erase(tracker.entry_texts.begin(), tracker.entry_texts.begin() + dropped);
  }
  // The number of days triggers the pruning, but age decides what goes: days before the cutoff are
  // erased and the cutoff day itself stays.
  if (tracker.daily.size() > kDailyRetentionDays) {
    const std::uint64_t now = tracker.now_unix_secs();
    const std::uint64_t span = kDailyRetentionDays * 86'400;
    const std::string cutoff = cost_day_key(now > span ? now - span : 0);
    std::erase_if(tracker.daily, [&](const auto& day) { return day.first < cutoff; });
  }
  flush_after_recording(tracker);
  std::vector<BudgetLine> alerts;
  // Computed after the entry was added, so the recording that crosses a budget is the one that
  // returns the alert.
  for (BudgetLine& line : compute_budget_lines(tracker)) {
    if (line.exceeded || line.warning) alerts.push_back(std::move(line));
  }
  return alerts;
}

// Keeps one entry per sandbox and overwrites it, so the caller passes the total so far, not an
// increment. If $0.20 was recorded yesterday and $0.35 comes today, yesterday loses $0.20 and
// today gains $0.35, leaving $0.35 in all.
void record_cloud_compute_cost(CostTracker& tracker, const std::string& sandbox_id, std::uint64_t compute_minutes,
                               double cost_usd) {
  // Checked here as well because updating an existing entry does not pass through
  // record_cost_entry.
  if (!std::isfinite(cost_usd)) {
    lg().warn("Compute cost of sandbox {} is not a finite number; recorded as 0", sandbox_id);
    cost_usd = 0.0;
  }
  const std::uint64_t now = tracker.now_unix_secs();
  for (std::size_t i = 0; i < tracker.entries.size(); ++i) {
    CostEntry& e = tracker.entries[i];
    if (e.model != kComputeModel || e.session_id != sandbox_id) continue;
    // the day totals follow the entry: its old cost leaves the old day, the
    // new cost joins today's
    if (auto it = tracker.daily.find(cost_day_key(e.timestamp)); it != tracker.daily.end()) {
      it->second.total_cost_usd -= e.cost_usd;
      it->second.by_provider[e.provider] -= e.cost_usd;
    }
    e.cost_usd = cost_usd;
    e.compute_minutes = compute_minutes;
    e.timestamp = now;
    add_to_day(day_of(tracker, now), e);
    // Renews the cached text at the same index, since the entry count is unchanged and the flush
    // would not notice. If the cache is out of step, the flush rebuilds all of it.
    if (tracker.entry_texts.size() == tracker.entries.size()) tracker.entry_texts[i] = entry_text(e);
    flush_after_recording(tracker);
    return;
  }
  CostEntry entry;
  entry.id = "cloud-compute-" + sandbox_id;
  entry.timestamp = now;
  entry.provider = "cloud";
  entry.model = std::string(kComputeModel);
  entry.project_id = sandbox_id;
  entry.session_id = sandbox_id;
  entry.cost_usd = cost_usd;
  entry.compute_minutes = compute_minutes;
  // The first report for a sandbox takes the ordinary path with its trimming and flush; the budget
  // alerts it returns are not used.
  record_cost_entry(tracker, std::move(entry));
}

// The pointers refer to the caller's entries and become invalid when that storage is reallocated
// or entries are erased.
std::vector<const CostEntry*> cloud_compute_entries(std::span<const CostEntry> entries) {
  std::vector<const CostEntry*> out;
  for (const CostEntry& e : entries) {
    if (e.model == kComputeModel) out.push_back(&e);
  }
  return out;
}

}  // namespace corvanta::daemon::costs
