// The cost ledger on real files with a manual clock: loading, recording,
// the limits, the compute upsert, failing flushes and a killed writer.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "costs/ledger.h"
#include "costs/summaries.h"
#include "corvanta/files/files.h"
#include "corvanta/json/write.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/testkit/log_capture.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::daemon::costs {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2025-03-07T12:00:00Z
constexpr std::uint64_t kNow = 1'741'348'800;

// Time stands still on this clock until a test calls advance(). The shared pointer lets the test
// keep its own handle and move the time after a tracker has taken the clock.
std::shared_ptr<runtime::ManualClock> clock_at(std::uint64_t secs) {
  return std::make_shared<runtime::ManualClock>(runtime::Clock::WallTime{std::chrono::seconds(secs)});
}

// Binary mode puts line ends and invalid bytes on the disk unchanged. The temporary stream closes
// at the end of the statement, so the file is complete before a tracker reads it.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string read_text(const fs::path& p) { return files::read_regular(p); }

// agent_id, agent_role and compute_minutes keep CostEntry's own defaults; tests that need other
// values set them on the returned entry.
CostEntry entry(std::string id, std::uint64_t ts, double cost, std::string provider = "anthropic") {
  CostEntry e;
  e.id = std::move(id);
  e.timestamp = ts;
  e.provider = std::move(provider);
  e.model = "claude-sonnet-4";
  e.project_id = "p";
  e.session_id = "s";
  e.input_tokens = 100;
  e.output_tokens = 50;
  e.cached_tokens = 7;
  e.cost_usd = cost;
  return e;
}

constexpr std::string_view kEntry =
    R"({"id":"a","timestamp":1741348800,"provider":"anthropic","model":"m","project_id":"p","session_id":"s",)"
    R"("agent_id":null,"agent_role":"coder","input_tokens":1,"output_tokens":2,"cached_tokens":3,"cost_usd":0.5,)"
    R"("compute_minutes":0})";

TEST(CostLedger, LoadTable) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file at all
    std::size_t count;
    std::string error_start;  // empty: no error
  };
  const std::string base = std::string(kEntry);
  // The lengths in these three calls count the exact characters cut, one comma included:
  // ,"compute_minutes":0 is 20. A longer value in kEntry needs a new length here, or the case
  // would test broken JSON instead of a missing key.
  const std::string without_minutes = std::string(base).replace(base.find(",\"compute_minutes\":0"), 20, "");
  const std::string without_agent = std::string(base).replace(base.find("\"agent_id\":null,"), 16, "");
  const std::string without_cached = std::string(base).replace(base.find("\"cached_tokens\":3,"), 18, "");
  // compute_minutes and agent_id may be absent and an unknown key is skipped, but cached_tokens is
  // required and a repeated key is refused. The expected errors are prefixes, so column numbers
  // stay unchecked.
  const Case cases[] = {
      {"missing", std::nullopt, 0, ""},
      {"empty", "", 0, ""},
      {"white space", " \n\t\r\n ", 0, ""},
      {"empty array", "[]", 0, ""},
      {"one entry with space after", "[" + base + "]  \n", 1, ""},
      {"no compute_minutes", "[" + without_minutes + "]", 1, ""},
      {"no agent_id", "[" + without_agent + "]", 1, ""},
      {"unknown key", "[" + std::string(base).insert(1, "\"extra\":[1,2],") + "]", 1, ""},
      {"array form", R"([["b",5,"x","m","p","s",null,null,1,2,3,0.25]])", 1, ""},
      {"no cached_tokens", "[\n" + without_cached + "\n]", 0,
       "deserialize failed: missing field `cached_tokens` at line 2 column"},
      {"duplicate key", "[" + std::string(base).insert(1, "\"id\":\"x\",") + "]", 0,
       "deserialize failed: duplicate field `id` at line 1 column"},
      {"object at the top", "{}", 0, "deserialize failed: invalid type: map, expected a sequence at line 1 column"},
      {"a string element", R"(["x"])", 0,
       "deserialize failed: invalid type: string \"x\", expected struct CostEntry at line 1 column"},
      {"a number element", "[5]", 0, "deserialize failed: invalid type: integer `5`, expected struct CostEntry"},
      {"short array form", R"([["b",5]])", 0,
       "deserialize failed: invalid length 2, expected struct CostEntry with 13 elements"},
      {"trailing text", "[] x", 0, "deserialize failed: trailing characters at line 1 column"},
      {"not UTF-8", "[\"\xff\"]", 0, "read failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const fs::path log = dir / "cost_entries.json";
    // Without a text no file is written, which keeps a missing log apart from an empty one.
    if (c.text) write_text(log, *c.text);
    CostTracker tracker(log, clock_at(kNow));
    const LoadOutcome out = load_cost_entries(tracker);
    EXPECT_EQ(out.count, c.count);
    EXPECT_EQ(tracker.entries.size(), c.count);
    if (c.error_start.empty()) {
      // The message is evaluated only when the check fails, which is when error holds a text to
      // dereference.
      EXPECT_FALSE(out.error) << *out.error;
      if (c.text) {
        EXPECT_TRUE(fs::exists(log));
      }
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_TRUE(out.error->starts_with(c.error_start)) << *out.error;
      // set aside, never replaced by the next flush
      EXPECT_FALSE(fs::exists(log));
      EXPECT_EQ(read_text(dir / "cost_entries.json.bad"), *c.text);
    }
  }
}

TEST(CostLedger, LoadedEntriesKeepTheirValuesAndDays) {
  testkit::TempDir dir;
  const fs::path log = dir / "cost_entries.json";
  // Array form gives the fields by position, in the order of the object's keys. This one has 12 of
  // the 13: the last, compute_minutes, is absent and becomes 0.
  write_text(log, R"([["b",5,"x","m","p","s",null,null,1,2,3,0.25]])");
  CostTracker tracker(log, clock_at(kNow));
  ASSERT_EQ(load_cost_entries(tracker).count, 1u);
  const CostEntry& e = tracker.entries[0];
  EXPECT_EQ(e.compute_minutes, 0u);
  EXPECT_FALSE(e.agent_id);
  // Checked before the lookup, because operator[] on the next line would add an empty day under a
  // missing key.
  ASSERT_EQ(tracker.daily.count("1970-01-01"), 1u);
  // 1 input plus 2 output tokens make 3; counting the 3 cached ones too would give 6.
  EXPECT_EQ(tracker.daily["1970-01-01"].total_tokens, 3u);
  // the log is written in object form, every key, no blanks
  ASSERT_FALSE(flush_cost_log(tracker));
  EXPECT_EQ(
      read_text(log),
      R"([{"id":"b","timestamp":5,"provider":"x","model":"m","project_id":"p","session_id":"s","agent_id":null,)"
      R"("agent_role":null,"input_tokens":1,"output_tokens":2,"cached_tokens":3,"cost_usd":0.25,"compute_minutes":0}])");
  EXPECT_FALSE(fs::exists(dir / "cost_entries.tmp"));
}

TEST(CostLedger, DayKeys) {
  EXPECT_EQ(cost_day_key(0), "1970-01-01");
  EXPECT_EQ(cost_day_key(1'735'689'599), "2024-12-31");
  EXPECT_EQ(cost_day_key(1'735'689'600), "2025-01-01");
  // A year divisible by 100 has a leap day only when 400 divides it too, as it does here.
  EXPECT_EQ(cost_day_key(951'782'400), "2000-02-29");
  EXPECT_EQ(month_start(kNow), 1'740'787'200u);  // 2025-03-01
  // The first second of a month belongs to that month and maps to itself.
  EXPECT_EQ(month_start(1'740'787'200), 1'740'787'200u);
}

TEST(CostLedger, TheTenThousandAndFirstRecordingDropsTheOldest) {
  testkit::TempDir dir;
  CostTracker tracker(dir / "cost_entries.json", clock_at(kNow));
  // a log longer than the limit loads whole
  for (std::size_t i = 0; i < kMaxCostEntries; ++i)
    tracker.entries.push_back(entry("e" + std::to_string(i), kNow, 0.01));
  // Pushing into entries directly goes past the cap, which recording applies and flushing does
  // not, so the file gets one entry more than the limit.
  tracker.entries.push_back(entry("extra", kNow, 0.01));
  ASSERT_FALSE(flush_cost_log(tracker));
  CostTracker loaded(dir / "cost_entries.json", clock_at(kNow));
  ASSERT_EQ(load_cost_entries(loaded).count, kMaxCostEntries + 1);
  record_cost_entry(loaded, entry("new", kNow, 0.01));
  ASSERT_EQ(loaded.entries.size(), kMaxCostEntries);
  // With "extra" and "new" the list reached the limit plus 2, so a single recording had to drop
  // two entries, e0 and e1.
  EXPECT_EQ(loaded.entries.front().id, "e2");
  EXPECT_EQ(loaded.entries.back().id, "new");
  CostTracker again(dir / "cost_entries.json", clock_at(kNow));
  ASSERT_EQ(load_cost_entries(again).count, kMaxCostEntries);
  EXPECT_EQ(again.entries.front().id, "e2");
}

TEST(CostLedger, PrunesDaysBeforeTheCutOffOnlyPastNinetyDays) {
  testkit::TempDir dir;
  CostTracker tracker(dir / "cost_entries.json", clock_at(kNow));
  // 90 days, the oldest far in the past: nothing goes
  record_cost_entry(tracker, entry("old", 86'400 * 10, 1.0));
  // d runs from 1 to 89, which with the old day makes exactly 90 keys, the most that can stand
  // without pruning.
  for (int d = 1; d < 90; ++d) record_cost_entry(tracker, entry("d" + std::to_string(d), kNow - 86'400 * d, 1.0));
  EXPECT_EQ(tracker.daily.size(), 90u);
  EXPECT_EQ(tracker.daily.count("1970-01-11"), 1u);
  // the 91st day: everything before the day 90 days ago goes, that day stays
  record_cost_entry(tracker, entry("today", kNow, 1.0));
  EXPECT_EQ(tracker.daily.count("1970-01-11"), 0u);
  EXPECT_EQ(tracker.daily.count(cost_day_key(kNow - 90 * 86'400)), 0u);  // never recorded
  EXPECT_EQ(tracker.daily.count(cost_day_key(kNow - 89 * 86'400)), 1u);
  // 91 keys less the one from 1970 leaves 90. Pruning goes by date, not down to a count: the next
  // recording makes a 91st day again, yet that day stays because it is the cut-off itself.
  EXPECT_EQ(tracker.daily.size(), 90u);
  record_cost_entry(tracker, entry("cut", kNow - 90 * 86'400, 1.0));
  EXPECT_EQ(tracker.daily.count(cost_day_key(kNow - 90 * 86'400)), 1u);
  // the entries themselves stay
  EXPECT_EQ(tracker.entries.size(), 92u);
}

TEST(CostLedger, ComputeUpsertUpdatesInPlaceFlushesAndMovesTheDayTotals) {
  testkit::TempDir dir;
  const fs::path log = dir / "cost_entries.json";
  auto clock = clock_at(kNow);
  CostTracker tracker(log, clock);
  record_cloud_compute_cost(tracker, "sb-1", 3, 0.5);
  ASSERT_EQ(tracker.entries.size(), 1u);
  EXPECT_EQ(tracker.entries[0].id, "cloud-compute-sb-1");
  EXPECT_EQ(tracker.entries[0].provider, "cloud");
  record_cost_entry(tracker, entry("x", kNow, 1.0));
  clock->advance(60s);
  // The id built from "sb-1" finds the earlier entry, and the new figures replace the old ones:
  // minutes go from 3 to 7, not to 10.
  record_cloud_compute_cost(tracker, "sb-1", 7, 1.25);
  ASSERT_EQ(tracker.entries.size(), 2u);
  EXPECT_EQ(tracker.entries[0].compute_minutes, 7u);
  EXPECT_EQ(tracker.entries[0].timestamp, kNow + 60);
  const DailyCost& day = tracker.daily.at(cost_day_key(kNow));
  // The old 0.5 leaves the day's total when 1.25 goes in: 1.25 + 1.0 = 2.25, where plain adding
  // would give 2.75.
  EXPECT_DOUBLE_EQ(day.total_cost_usd, 2.25);
  EXPECT_DOUBLE_EQ(day.by_provider.at("cloud"), 1.25);
  // the file has the new values at once
  CostTracker loaded(log, clock);
  ASSERT_EQ(load_cost_entries(loaded).count, 2u);
  EXPECT_DOUBLE_EQ(loaded.entries[0].cost_usd, 1.25);
  EXPECT_EQ(cloud_compute_entries(loaded.entries).size(), 1u);
}

// The cost log as a flush wrote it when it wrote every entry afresh.
std::string written_afresh(const std::vector<CostEntry>& entries) {
  // An empty list gives "[]", the same bytes as flushing a ledger without entries.
  std::string text = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) text += ',';
    write_cost_entry(entries[i], text);
  }
  return text + "]";
}

// A flush joins the entries' kept texts: the file holds the same bytes as
// one that writes every entry afresh, through recordings, compute updates
// in place, entries set by hand, the cap dropping the oldest and a load.
TEST(CostLedger, TheLogHoldsTheBytesOfEveryEntryWrittenAfresh) {
  testkit::TempDir dir;
  const fs::path log = dir / "cost_entries.json";
  auto clock = clock_at(kNow);
  CostTracker tracker(log, clock);
  // The tracker is a parameter because the same log is later checked against a second tracker
  // loaded from it.
  auto file_matches = [&](CostTracker& t, const char* step) {
    EXPECT_EQ(read_text(log), written_afresh(t.entries)) << step;
  };
  ASSERT_FALSE(flush_cost_log(tracker));
  file_matches(tracker, "empty");

  // Text that is easy to get wrong when kept and joined: quotes, a newline, a control character,
  // letters outside ASCII, and 0.1 + 0.2, a double that needs 17 digits (0.30000000000000004) to
  // read back exactly.
  CostEntry odd = entry("é \"quoted\"\n", kNow, 0.1 + 0.2);
  odd.project_id = "/projets/été 🚀";
  odd.agent_role = "coder";
  odd.agent_id = "a\u0001b";
  // A very small cost, an earlier day, another provider and a NaN. The NaN step can match because
  // recording has already stored 0 in entries, so both sides write the same number.
  const CostEntry steps[] = {entry("a", kNow, 1e-7), odd, entry("b", kNow - 86'400, 12345.678, "openai"),
                             entry("nan", kNow, std::nan(""))};
  for (const CostEntry& e : steps) {
    record_cost_entry(tracker, e);
    file_matches(tracker, e.id.c_str());
  }
  record_cloud_compute_cost(tracker, "sb-1", 3, 0.5);
  file_matches(tracker, "compute entry");
  clock->advance(60s);
  // The update has to renew this entry's kept text; a stale one would still show 3 minutes and
  // 0.5.
  record_cloud_compute_cost(tracker, "sb-1", 9, 2.75);
  file_matches(tracker, "compute entry updated in place");

  // entries set by hand, then the cap: the oldest go, text and entry alike
  for (std::size_t i = tracker.entries.size(); i < kMaxCostEntries; ++i)
    tracker.entries.push_back(entry("h" + std::to_string(i), kNow, 0.01 * static_cast<double>(i)));
  // The list is exactly at the cap here, so this recording drops one entry, "a", and the odd one
  // moves to the front.
  record_cost_entry(tracker, entry("over-1", kNow, 0.25));
  file_matches(tracker, "first past the cap");
  ASSERT_EQ(tracker.entries.size(), kMaxCostEntries);
  EXPECT_EQ(tracker.entries.front().id, odd.id);
  // Three more recordings drop the odd entry, "b" and "nan" in turn, which leaves the compute
  // entry first.
  for (int i = 2; i <= 4; ++i) record_cost_entry(tracker, entry("over-" + std::to_string(i), kNow, 0.5));
  file_matches(tracker, "more past the cap");
  EXPECT_EQ(tracker.entries.front().id, "cloud-compute-sb-1");

  // loaded from the file, then recorded on and updated in place
  CostTracker loaded(log, clock);
  ASSERT_EQ(load_cost_entries(loaded).count, kMaxCostEntries);
  record_cost_entry(loaded, entry("after-load", kNow, 0.125));
  file_matches(loaded, "recorded after a load");
  EXPECT_EQ(loaded.entries.size(), kMaxCostEntries);
  // The first call adds an entry to a full list and so drops the oldest; the second finds it by id
  // and updates it in place.
  record_cloud_compute_cost(loaded, "sb-2", 1, 0.01);
  record_cloud_compute_cost(loaded, "sb-2", 4, 0.04);
  file_matches(loaded, "compute update after a load");
}

TEST(CostLedger, ANonFiniteCostIsRecordedAsZero) {
  testkit::TempDir dir;
  CostTracker tracker(dir / "cost_entries.json", clock_at(kNow));
  testkit::LogCapture logs;
  // JSON has no number for NaN, so storing it as it is could leave a log that does not read back.
  // The reload below checks that this one does.
  record_cost_entry(tracker, entry("nan", kNow, std::nan("")));
  EXPECT_EQ(tracker.entries[0].cost_usd, 0.0);
  EXPECT_TRUE(logs.contains("not a finite number"));
  CostTracker loaded(dir / "cost_entries.json", clock_at(kNow));
  EXPECT_EQ(load_cost_entries(loaded).count, 1u);
}

TEST(CostLedger, AFlushThatFailsKeepsTheLedgerInMemory) {
  testkit::TempDir dir;
  const fs::path log = dir / "cost_entries.json";
  CostTracker tracker(log, clock_at(kNow));
  // the temporary file cannot be made (a folder holds its name), whoever runs this
  fs::create_directory(dir / "cost_entries.tmp");
  testkit::LogCapture logs;
  testing::internal::CaptureStderr();
  // 5.0 spent against a limit of 1.0 must raise the alert even though the flush fails: the budget
  // check does not depend on the disk.
  tracker.budget.monthly_budget_usd = 1.0;
  const auto alerts = record_cost_entry(tracker, entry("a", kNow, 5.0));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tracker.entries.size(), 1u);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_TRUE(alerts[0].exceeded);
  EXPECT_EQ(err, "[CostTracker] flush failed: write tmp failed: Is a directory\n");
  EXPECT_TRUE(logs.contains("Cost log flush failed: write tmp failed: Is a directory"));
  EXPECT_FALSE(fs::exists(log));
  // the rename fails when a non-empty folder holds the log's name
  fs::remove(dir / "cost_entries.tmp");
  fs::create_directories(log / "x");
  const auto renamed = flush_cost_log(tracker);
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(renamed->starts_with("rename failed: ")) << *renamed;
  fs::remove_all(log);
  // With the folder out of the way the same tracker flushes again without any reset.
  EXPECT_FALSE(flush_cost_log(tracker));
  EXPECT_FALSE(fs::exists(dir / "cost_entries.tmp"));
  // the folder is never created
  CostTracker nowhere(dir / "missing" / "cost_entries.json", clock_at(kNow));
  const auto error = flush_cost_log(nowhere);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "write tmp failed: No such file or directory");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(CostLedger, AReadOnlyFolderFailsTheFlush) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  testkit::TempDir dir;
  const fs::path folder = dir / "ro";
  fs::create_directory(folder);
  CostTracker tracker(folder / "cost_entries.json", clock_at(kNow));
  // Read and search rights without write: names in the folder can be looked up, but no file can be
  // created.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  const auto error = flush_cost_log(tracker);
  // Restored before the ASSERT, which returns at once on failure and would leave the folder
  // read-only.
  fs::permissions(folder, fs::perms::owner_all);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "write tmp failed: Permission denied");
}

TEST(CostLedger, AWriterKilledDuringABurstLeavesALogThatLoads) {
  testkit::TempDir dir;
  const fs::path log = dir / "cost_entries.json";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child never leaves this loop, so it cannot run on into the rest of the test; the signal
  // ends it.
  if (child == 0) {
    CostTracker tracker(log);
    for (int i = 0;; ++i) record_cost_entry(tracker, entry("e" + std::to_string(i), kNow, 0.001));
  }
  // wait until the log has grown a little, then kill the writer mid-burst
  for (int i = 0; i < 2000; ++i) {
    std::error_code ec;
    // On an error file_size returns the largest value of its type, which is above 20'000, so ec
    // must be checked too: early on the file does not exist yet. The loop gives up after 2000
    // waits of 5 ms, about 10 seconds.
    if (fs::file_size(log, ec) > 20'000 && !ec) break;
    ::usleep(5'000);
  }
  ::kill(child, SIGKILL);
  // Waiting for the child makes sure the writer has ended before the log is read.
  int status = 0;
  ::waitpid(child, &status, 0);
  CostTracker tracker(log, clock_at(kNow));
  const LoadOutcome out = load_cost_entries(tracker);
  // A flush writes a temporary file and renames it onto the log, so a kill in between leaves the
  // previous complete log in place.
  EXPECT_FALSE(out.error) << *out.error;
  EXPECT_GT(out.count, 0u);
}

TEST(CostLedger, RecordedTotalsAndBudgetLines) {
  CostTracker tracker(std::nullopt, clock_at(kNow));
  // The last second of the previous month, the closest an entry can come to this month without
  // counting in it.
  const std::uint64_t last_month = month_start(kNow) - 1;
  record_cost_entry(tracker, entry("old", last_month, 4.0, "openai"));
  auto e = entry("a", kNow, 8.0);
  e.agent_role = "coder";
  e.project_id = "";
  record_cost_entry(tracker, e);
  tracker.budget.monthly_budget_usd = 10.0;
  // An empty project id is a key like any other: the entry with project_id "" counts against the
  // 8.0 limit.
  tracker.budget.project_budgets = {{"", 8.0}, {"none", 5.0}};
  tracker.budget.provider_budgets = {{"openai", 0.0}};
  const auto lines = compute_budget_lines(tracker);
  ASSERT_EQ(lines.size(), 4u);
  // the monthly line counts this month only
  EXPECT_EQ(lines[0].budget_type, "monthly");
  EXPECT_DOUBLE_EQ(lines[0].spent_usd, 8.0);
  // 8.0 of 10.0 is 0.8, enough for a warning under the default threshold but still within the
  // limit.
  EXPECT_TRUE(lines[0].warning);
  EXPECT_FALSE(lines[0].exceeded);
  EXPECT_EQ(lines[1].budget_type, "project");
  // percentage is a fraction, not a value out of 100: 8.0 / 8.0 gives 1.0.
  EXPECT_DOUBLE_EQ(lines[1].percentage, 1.0);
  EXPECT_TRUE(lines[1].warning);
  EXPECT_DOUBLE_EQ(lines[2].remaining_usd, 5.0);
  EXPECT_EQ(lines[2].percentage, 0.0);
  EXPECT_EQ(lines[3].budget_type, "provider");
  EXPECT_TRUE(lines[3].exceeded);
  // With a limit of 0 there is nothing to divide by, so the share is given as 0. The line is then
  // exceeded without being a warning.
  EXPECT_EQ(lines[3].percentage, 0.0);
  EXPECT_FALSE(lines[3].warning);
  EXPECT_EQ(lines[3].remaining_usd, 0.0);

  const CostSummary all = summarize_cost_entries(tracker.entries);
  EXPECT_EQ(all.entry_count, 2u);
  EXPECT_EQ(all.total_cached_tokens, 14u);
  // Only the second entry has an agent role; one without a role adds no key.
  EXPECT_EQ(all.by_agent_role.size(), 1u);
  EXPECT_DOUBLE_EQ(all.by_project.at(""), 8.0);
  // Both ends of a window are inclusive: one that starts and ends on the same second still finds
  // the entry made then.
  const CostSummary edge = summarize_cost_entries(tracker.entries, TimeWindow{last_month, last_month});
  EXPECT_EQ(edge.entry_count, 1u);
  // A window whose start lies after its end matches nothing; the ends are not swapped.
  EXPECT_EQ(summarize_cost_entries(tracker.entries, TimeWindow{kNow + 1, kNow}).entry_count, 0u);
  // Without entries every key is still written, in alphabetical order, with the cost as 0.0 and
  // the counts as 0.
  EXPECT_EQ(json::to_string(write_cost_summary_value(summarize_cost_entries({}))),
            R"({"by_agent_role":{},"by_model":{},"by_project":{},"by_provider":{},"entry_count":0,)"
            R"("total_cached_tokens":0,"total_cost_usd":0.0,"total_input_tokens":0,"total_output_tokens":0})");
}

}  // namespace
}  // namespace corvanta::daemon::costs
