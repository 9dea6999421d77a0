#pragma once
// The budget enforcer: per user id, daily and monthly caps in US dollars and
// in tokens, the amounts used against them, and whether reaching a cap
// blocks a model call (hard cap) or only warns. "default" is the daemon's
// own user; child ids are written by parental controls.
//
// Every operation takes the enforcer's one mutex for its whole length and
// waits on nothing else, so operations never overlap. Counters roll over by
// the clock: each operation first zeroes the daily counters of a record last
// used on an earlier UTC day, and the monthly ones of a record last used in
// an earlier UTC month (judged from last_synced_at).

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "costs/cost_records.h"

namespace corvanta::runtime {
class Clock;
}
namespace corvanta::database {
class StateDatabase;
}

namespace corvanta::daemon::costs {

// The settings key of the stored budget state.
inline constexpr std::string_view kBudgetStateKey = "budget_state";

struct BudgetCheckOutcome {
  bool allowed = true;
  std::optional<std::string> reason;
  double remaining_daily_usd = std::numeric_limits<double>::max();
  double remaining_monthly_usd = std::numeric_limits<double>::max();
  std::optional<std::uint64_t> remaining_daily_tokens;
  std::optional<std::uint64_t> remaining_monthly_tokens;
  // reserve_budget: the estimate is held until release_budget.
  bool reserved = false;
};

enum class UsageAlertLevel { None = 0, Notice = 1, Warning = 2, Exceeded = 3 };

class BudgetEnforcer {
 public:
  explicit BudgetEnforcer(std::shared_ptr<const runtime::Clock> clock = nullptr);
  ~BudgetEnforcer();
  BudgetEnforcer(const BudgetEnforcer&) = delete;
  BudgetEnforcer& operator=(const BudgetEnforcer&) = delete;

  // Sets the dollar caps (none clears one) and hard_cap, making the record
  // when there is none; counters and last_synced_at of a record stay.
  void set_cost_limits(const std::string& user_id, std::optional<double> daily, std::optional<double> monthly,
                       bool hard_cap);
  // The same for the token caps. Both setters write hard_cap: the later decides.
  void set_token_limits(const std::string& user_id, std::optional<std::uint64_t> daily,
                        std::optional<std::uint64_t> monthly, bool hard_cap);
  // Caps, each given or not: what fill_missing_limits gives where a record
  // has none, what set_all_limits sets.
  struct DefaultLimits {
    std::optional<double> daily_usd;
    std::optional<double> monthly_usd;
    std::optional<std::uint64_t> daily_tokens;
    std::optional<std::uint64_t> monthly_tokens;
  };
  // Gives the user each cap of `limits` that the record does not have yet
  // (making the record when there is none) and turns hard_cap on; a cap
  // already set, by a parent say, stays as it is. One step under the mutex:
  // the two setters called one after the other could overwrite a cap set
  // in between.
  void fill_missing_limits(const std::string& user_id, const DefaultLimits& limits);
  // Sets the four caps to what `limits` gives (making the record when there
  // is none) and turns hard_cap on; a cap it leaves out is cleared. One
  // step under the mutex, as fill_missing_limits.
  void set_all_limits(const std::string& user_id, const DefaultLimits& limits);
  // A copy of the user's record, none when there is none.
  std::optional<BudgetStatus> get_budget_status(const std::string& user_id);
  // check_budget_with_tokens with no tokens: it blocks or warns on dollars alone.
  BudgetCheckOutcome check_budget(const std::string& user_id, double estimated_cost_usd);
  // Weighs the estimate against what was spent (the counters); amounts that
  // running work reserved are not spent and do not count.
  BudgetCheckOutcome check_budget_with_tokens(const std::string& user_id, double estimated_cost_usd,
                                              std::uint64_t estimated_tokens);
  // The same check with the amounts reserved by running work counted as
  // spent, and when it allows the work (a warning included) the estimate is
  // reserved in the same step, so that work checked at the same time sees
  // it, until release_budget gives it back. Without a record nothing is
  // reserved.
  BudgetCheckOutcome reserve_budget(const std::string& user_id, double estimated_cost_usd,
                                    std::uint64_t estimated_tokens);
  // Gives back what reserve_budget reserved (never below nothing).
  void release_budget(const std::string& user_id, double cost_usd, std::uint64_t tokens);
  // What is reserved for the user now.
  std::pair<double, std::uint64_t> reserved_budget(const std::string& user_id);
  // Adds to the four counters and stamps last_synced_at; the level is the
  // higher of the daily dollar and daily token level. No record: None.
  UsageAlertLevel record_usage(const std::string& user_id, double cost_usd, std::uint64_t tokens);
  // Zeroes the daily counters of every record.
  void reset_daily();
  // The stored form: {"<user id>":{...eleven members...},...}, compact.
  std::string serialize_budget_state();
  // Puts every record of a stored text into the map (replacing records of
  // the same ids), caps and hard_cap kept, counters rolled over by the
  // clock. Returns the reader's error, leaving the map as it was, when the
  // text does not read.
  std::optional<std::string> restore_budget_state(std::string_view text);
  // Held by persist_budget_state from serialising to the end of the write,
  // so that the text stored last is the newest one taken. Apart from the
  // records' mutex: the write waits on SQLite.
  std::mutex& persist_mutex() { return persist_mutex_; }

 private:
  struct Reserved {
    double usd = 0.0;
    std::uint64_t tokens = 0;
  };
  // Whether a check adds what running work reserved to what was spent.
  enum class Reservations { counted, left_out };
  BudgetCheckOutcome check_locked(const std::string& user_id, BudgetStatus& status, double estimated_cost_usd,
                                  std::uint64_t estimated_tokens, Reservations reservations);
  void roll_over(BudgetStatus& status) const;
  BudgetStatus& record_of(const std::string& user_id);
  std::string now_text() const;

  std::mutex mutex_;
  std::unordered_map<std::string, BudgetStatus> records_;
  // Not part of the stored state: reservations end with the work.
  std::unordered_map<std::string, Reserved> reserved_;
  std::shared_ptr<const runtime::Clock> clock_;
  std::mutex persist_mutex_;
};

// The texts of a blocked or warned check.
inline constexpr std::string_view kTokenBudgetExceeded =
    "Token budget exceeded. Upgrade your plan or wait for the next period.";
inline constexpr std::string_view kSpendingLimitReached =
    "You've reached your spending limit! Ask your parent for more.";
inline constexpr std::string_view kCloseToBudget = "You're close to your budget limit.";

// Writes the serialised state under budget_state, one writer at a time; a
// failed write is logged at warning level ("Failed to persist budget state:
// ...").
void persist_budget_state(BudgetEnforcer& enforcer, database::StateDatabase& db);

// Start-up's restore from budget_state: logs "Budget state restored from
// SQLite" when the stored text was read, a warning with the reason when it
// was not, and nothing when nothing is stored or the read failed.
void restore_budget_from_settings(BudgetEnforcer& enforcer, database::StateDatabase& db);

}  // namespace corvanta::daemon::costs
