/*
 * Decides whether a user's next model call fits the remaining budget, and counts what finished
 * calls used. Work normally flows from a check or reservation, through record_usage, to
 * release_budget, with records_ holding spent amounts and reserved_ holding estimates of work
 * still running. The two maps are independent: recording usage does not shrink a reservation, and
 * a new day does not clear one. Private helpers such as record_of, roll_over and check_locked take
 * no lock and rely on the calling method holding mutex_. The free functions at the end carry the
 * state to and from the settings table.
 */
#include "costs/budget_enforcer.h"

#include <date/date.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "corvanta/database/state_database.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/text/rfc3339.h"

namespace corvanta::daemon::costs {

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::budget_enforcer"); }

// Stands for a dollar cap that is not set; the same value is the default of the remaining amounts
// in BudgetCheckOutcome, so a user without a record and one without caps report alike.
constexpr double kUnlimited = std::numeric_limits<double>::max();

UsageAlertLevel level_of(double ratio) {
  if (ratio >= 1.0) return UsageAlertLevel::Exceeded;
  if (ratio >= 0.8) return UsageAlertLevel::Warning;
  if (ratio >= 0.5) return UsageAlertLevel::Notice;
  return UsageAlertLevel::None;  // also a ratio that is not a number
}

// Stops the unsigned subtraction from wrapping: a limit of 100 with 130 used leaves 0, not a huge
// number.
std::uint64_t token_room(std::uint64_t limit, std::uint64_t used) { return used > limit ? 0 : limit - used; }

}  // namespace

BudgetEnforcer::BudgetEnforcer(std::shared_ptr<const runtime::Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<runtime::SystemClock>()) {}

BudgetEnforcer::~BudgetEnforcer() = default;

// roll_over parses this text back to find the day a record was last used, so the format must stay
// one that parse_rfc3339 reads.
std::string BudgetEnforcer::now_text() const {
  return text::format_rfc3339(clock_->now(), {.offset = text::Rfc3339Style::Offset::plus_zero});
}

// Compares whole UTC days, not elapsed hours: a stamp of 23:59 is already a day old at 00:00. The
// stamp itself is left alone, so until record_usage renews it each call zeroes the counters again,
// which changes nothing because they are still zero.
void BudgetEnforcer::roll_over(BudgetStatus& s) const {
  const auto stamp = text::parse_rfc3339(s.last_synced_at);
  // Without a readable stamp the age of the counters is unknown, so they are kept.
  if (!stamp) return;
  const auto stamp_day = std::chrono::floor<date::days>(*stamp);
  const auto today = std::chrono::floor<date::days>(clock_->now());
  // Covers the same day and also a stamp ahead of the clock, so a clock set back does not wipe
  // counters.
  if (stamp_day >= today) return;
  s.daily_spent_usd = 0.0;
  s.daily_tokens_used = 0;
  const date::year_month_day then{stamp_day};
  const date::year_month_day now{today};
  // Year and month are compared together, so March of one year and March of the next count as
  // different months. From 31 January to 1 February both pairs of counters are cleared; from 1 to
  // 2 February only the daily pair.
  if (then.year() / then.month() != now.year() / now.month()) {
    s.monthly_spent_usd = 0.0;
    s.monthly_tokens_used = 0;
  }
}

// The returned reference points into records_, so it may be used only while the caller still holds
// mutex_. A new record is stamped at once so that later calls can tell its day.
BudgetStatus& BudgetEnforcer::record_of(const std::string& user_id) {
  auto [it, inserted] = records_.try_emplace(user_id);
  if (inserted) {
    it->second.user_id = user_id;
    it->second.last_synced_at = now_text();
  } else {
    roll_over(it->second);
  }
  return it->second;
}

void BudgetEnforcer::set_cost_limits(const std::string& user_id, std::optional<double> daily,
                                     std::optional<double> monthly, bool hard_cap) {
  std::lock_guard lock(mutex_);
  BudgetStatus& s = record_of(user_id);
  s.daily_limit_usd = daily;
  s.monthly_limit_usd = monthly;
  s.hard_cap = hard_cap;
}

void BudgetEnforcer::set_token_limits(const std::string& user_id, std::optional<std::uint64_t> daily,
                                      std::optional<std::uint64_t> monthly, bool hard_cap) {
  std::lock_guard lock(mutex_);
  BudgetStatus& s = record_of(user_id);
  s.daily_token_limit = daily;
  s.monthly_token_limit = monthly;
  s.hard_cap = hard_cap;
}

void BudgetEnforcer::fill_missing_limits(const std::string& user_id, const DefaultLimits& limits) {
  std::lock_guard lock(mutex_);
  BudgetStatus& s = record_of(user_id);
  // Only an absent cap is filled; a cap of 0 is a set cap and stays.
  if (!s.daily_limit_usd) s.daily_limit_usd = limits.daily_usd;
  if (!s.monthly_limit_usd) s.monthly_limit_usd = limits.monthly_usd;
  if (!s.daily_token_limit) s.daily_token_limit = limits.daily_tokens;
  if (!s.monthly_token_limit) s.monthly_token_limit = limits.monthly_tokens;
  s.hard_cap = true;
}

void BudgetEnforcer::set_all_limits(const std::string& user_id, const DefaultLimits& limits) {
  std::lock_guard lock(mutex_);
  BudgetStatus& s = record_of(user_id);
  s.daily_limit_usd = limits.daily_usd;
  s.monthly_limit_usd = limits.monthly_usd;
  s.daily_token_limit = limits.daily_tokens;
  s.monthly_token_limit = limits.monthly_tokens;
  s.hard_cap = true;
}

// Not const because reading may first roll the stored counters over, so the copy never shows an
// earlier day's spending as today's when the stamp reads.
std::optional<BudgetStatus> BudgetEnforcer::get_budget_status(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(user_id);
  if (it == records_.end()) return std::nullopt;
  roll_over(it->second);
  return it->second;
}

BudgetCheckOutcome BudgetEnforcer::check_budget(const std::string& user_id, double estimated_cost_usd) {
  return check_budget_with_tokens(user_id, estimated_cost_usd, 0);
}

BudgetCheckOutcome BudgetEnforcer::check_budget_with_tokens(const std::string& user_id, double estimated_cost_usd,
                                                            std::uint64_t estimated_tokens) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(user_id);
  // No record means no caps: the default outcome allows the work and names no reason.
  if (it == records_.end()) return {};
  return check_locked(user_id, it->second, estimated_cost_usd, estimated_tokens, Reservations::left_out);
}

BudgetCheckOutcome BudgetEnforcer::reserve_budget(const std::string& user_id, double estimated_cost_usd,
                                                  std::uint64_t estimated_tokens) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(user_id);
  if (it == records_.end()) return {};
  // Check and reservation happen under one lock. With $5 of room, two calls estimated at $3 each
  // cannot both pass a hard cap: the second sees only $2 left.
  BudgetCheckOutcome out =
      check_locked(user_id, it->second, estimated_cost_usd, estimated_tokens, Reservations::counted);
  if (out.allowed) {
    Reserved& r = reserved_[user_id];
    r.usd += estimated_cost_usd;
    r.tokens += estimated_tokens;
    // Set only here, so a caller can tell from the outcome whether there is something to hand to
    // release_budget.
    out.reserved = true;
  }
  return out;
}

// The caller passes the amounts it reserved, not the actual cost, since the entry is one sum over
// all running work of the user. If usage is recorded before the release, the amount briefly counts
// twice; the other order briefly leaves it uncounted.
void BudgetEnforcer::release_budget(const std::string& user_id, double cost_usd, std::uint64_t tokens) {
  std::lock_guard lock(mutex_);
  auto it = reserved_.find(user_id);
  if (it == reserved_.end()) return;
  Reserved& r = it->second;
  r.usd = std::max(0.0, r.usd - cost_usd);
  r.tokens = tokens > r.tokens ? 0 : r.tokens - tokens;
  // sums of doubles leave dust behind: a reservation below a millionth of
  // a cent is none
  if (r.tokens == 0 && r.usd < 1e-8) reserved_.erase(it);
}

std::pair<double, std::uint64_t> BudgetEnforcer::reserved_budget(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  auto it = reserved_.find(user_id);
  if (it == reserved_.end()) return {0.0, 0};
  return {it->second.usd, it->second.tokens};
}

// Works out the room left under each cap, then lets the tighter one decide. An estimate equal to
// the room still fits. With a daily cap of $10, $6 spent and $3 held, the room is $1: an estimate
// of $1 passes and $2 does not.
BudgetCheckOutcome BudgetEnforcer::check_locked(const std::string& user_id, BudgetStatus& s, double estimated_cost_usd,
                                                std::uint64_t estimated_tokens, Reservations reservations) {
  BudgetCheckOutcome out;
  roll_over(s);
  Reserved held;
  if (auto r = reserved_.find(user_id); reservations == Reservations::counted && r != reserved_.end()) {
    held = r->second;
  }

  // Kept negative when overspent, so that even an estimate of $0 is found over the cap. Token room
  // stops at 0 instead, so an estimate of 0 tokens never exceeds a token cap.
  const double daily_room = s.daily_limit_usd ? *s.daily_limit_usd - s.daily_spent_usd - held.usd : kUnlimited;
  const double monthly_room = s.monthly_limit_usd ? *s.monthly_limit_usd - s.monthly_spent_usd - held.usd : kUnlimited;
  std::optional<std::uint64_t> daily_tokens, monthly_tokens;
  if (s.daily_token_limit) daily_tokens = token_room(*s.daily_token_limit, s.daily_tokens_used + held.tokens);
  if (s.monthly_token_limit) monthly_tokens = token_room(*s.monthly_token_limit, s.monthly_tokens_used + held.tokens);

  bool over_tokens = false;
  if (daily_tokens && monthly_tokens) {
    over_tokens = estimated_tokens > std::min(*daily_tokens, *monthly_tokens);
  } else if (daily_tokens || monthly_tokens) {
    over_tokens = estimated_tokens > (daily_tokens ? *daily_tokens : *monthly_tokens);
  }
  // a room that is not a number is passed over; a comparison that cannot be
  // decided does not hold
  double smaller = std::isnan(daily_room)     ? monthly_room
                   : std::isnan(monthly_room) ? daily_room
                                              : std::min(daily_room, monthly_room);
  const bool over_dollars = smaller < estimated_cost_usd;

  if (over_tokens || over_dollars) {
    // When both kinds are exceeded, the token text is the one given. Without a hard cap allowed
    // stays true and only the reason shows the warning.
    if (s.hard_cap) {
      out.allowed = false;
      out.reason = std::string(over_tokens ? kTokenBudgetExceeded : kSpendingLimitReached);
    } else {
      out.reason = std::string(kCloseToBudget);
    }
  }
  // Floors only the reported amounts, after the decision has used the real ones.
  auto floor0 = [](double room) { return std::isnan(room) ? 0.0 : std::max(room, 0.0); };
  out.remaining_daily_usd = floor0(daily_room);
  out.remaining_monthly_usd = floor0(monthly_room);
  out.remaining_daily_tokens = daily_tokens;
  out.remaining_monthly_tokens = monthly_tokens;
  return out;
}

UsageAlertLevel BudgetEnforcer::record_usage(const std::string& user_id, double cost_usd, std::uint64_t tokens) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(user_id);
  if (it == records_.end()) return UsageAlertLevel::None;
  BudgetStatus& s = it->second;
  // Has to come before the additions and the new stamp; stamping first would make yesterday's
  // counters pass for today's.
  roll_over(s);
  s.daily_spent_usd += cost_usd;
  s.monthly_spent_usd += cost_usd;
  s.daily_tokens_used += tokens;
  s.monthly_tokens_used += tokens;
  s.last_synced_at = now_text();

  // Only daily caps feed the level. With $8.50 of $10 used the dollars give Warning, and with
  // 1,200 of 1,000 tokens the tokens give Exceeded, which is returned as the higher value.
  UsageAlertLevel level = UsageAlertLevel::None;
  if (s.daily_limit_usd) level = level_of(s.daily_spent_usd / *s.daily_limit_usd);
  if (s.daily_token_limit && *s.daily_token_limit != 0) {
    const UsageAlertLevel by_tokens =
        level_of(static_cast<double>(s.daily_tokens_used) / static_cast<double>(*s.daily_token_limit));
    level = std::max(level, by_tokens);
  }
  return level;
}

void BudgetEnforcer::reset_daily() {
  std::lock_guard lock(mutex_);
  for (auto& [id, s] : records_) {
    s.daily_spent_usd = 0.0;
    s.daily_tokens_used = 0;
  }
}

// Counters are written as they stand, without a rollover; the stamp travels with them, so
// restore_budget_state can age them when they are read.
std::string BudgetEnforcer::serialize_budget_state() {
  std::lock_guard lock(mutex_);
  // sorted by user id, so that equal states give equal texts
  std::map<std::string_view, const BudgetStatus*> sorted;
  for (const auto& [id, s] : records_) sorted.emplace(id, &s);
  std::string out = "{";
  bool first = true;
  for (const auto& [id, s] : sorted) {
    if (!first) out += ',';
    first = false;
    json::fields::write_string(out, id);
    out += ':';
    write_budget_status_object(out, *s);
  }
  out += '}';
  return out;
}

std::optional<std::string> BudgetEnforcer::restore_budget_state(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return doc.error().to_string();
  json::fields::Failure failure;
  // Records are gathered here first, so a bad record late in the text leaves the map untouched.
  // Parsing also runs before the mutex is taken, so checks do not wait for it.
  std::vector<std::pair<std::string, BudgetStatus>> read;
  if (!doc->is_object()) {
    json::fields::fail_at(*doc, failure, json::fields::invalid_type(*doc, "a map"));
  } else {
    for (const json::Member& m : doc->as_object()) {
      BudgetStatus s;
      if (!read_budget_status(m.value, s, failure)) break;
      read.emplace_back(m.name, std::move(s));
    }
  }
  if (!failure.text.empty()) {
    json::Error e(failure.text, failure.offset);
    e.locate(text);
    return e.to_string();
  }
  std::lock_guard lock(mutex_);
  for (auto& [id, s] : read) {
    roll_over(s);
    // Users absent from the text keep their records, and reservations are not touched.
    records_.insert_or_assign(id, std::move(s));
  }
  return std::nullopt;
}

void persist_budget_state(BudgetEnforcer& enforcer, database::StateDatabase& db) {
  // two writers that serialised in one order could write in the other,
  // leaving the older state stored
  std::lock_guard one_writer(enforcer.persist_mutex());
  const std::string text = enforcer.serialize_budget_state();
  try {
    // what is stored already is not written again: a turn without a budget
    // record changes nothing, and a commit costs its journal's syncs
    if (db.get_setting(kBudgetStateKey) == text) return;
    db.set_setting(kBudgetStateKey, text);
  } catch (const std::exception& e) {
    lg().warn("Failed to persist budget state: {}", e.what());
  }
}

// A text that does not read is left in the settings table, and the enforcer carries on with the
// records it has.
void restore_budget_from_settings(BudgetEnforcer& enforcer, database::StateDatabase& db) {
  std::optional<std::string> stored;
  try {
    stored = db.get_setting(kBudgetStateKey);
  } catch (const std::exception&) {
    return;
  }
  if (!stored) return;
  if (auto error = enforcer.restore_budget_state(*stored)) {
    lg().warn("Failed to restore budget state: {}", *error);
    return;
  }
  lg().info("Budget state restored from SQLite");
}

}  // namespace corvanta::daemon::costs
