#pragma once
// Kid-account protections: the daemon-wide cells that a kid or student
// account, education mode and a parent's limits change, each behind its own
// lock, and the operations on them. DaemonState::kid_protections holds one.
//
// A kid or student profile is kept in the settings table (account_profile),
// so that its protections are back before the first client of the next run
// connects: a restart must not turn a child's filter off.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "content_filter/content_filter.h"
#include "corvanta/agent/chat_orchestrator/tool_limits.h"
#include "corvanta/json/value.h"
#include "kid_protections/dns_policy.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::kid_protections {

using content_filter::ContentFilterLevel;

// The settings key of the stored account profile.
inline constexpr std::string_view kAccountProfileKey = "account_profile";
// The budget user of the person using this daemon.
inline constexpr std::string_view kDefaultBudgetUser = "default";

// The quiz answers the learning features check: quiz id to the position of
// the right option, and the ids in the order they were recorded (the
// oldest are dropped past a bound).
struct EduState {
  std::map<std::string, std::size_t> quiz_answers;
  std::deque<std::string> recorded_order;
};

class KidProtections {
 public:
  explicit KidProtections(std::shared_ptr<const PolicyClient> client);

  ContentFilterLevel filter_level() const;
  void set_filter_level(ContentFilterLevel level);

  DnsPolicyMode dns_policy_mode() const;
  // A handle of the policy client; the lock is held only to copy it.
  std::shared_ptr<const PolicyClient> policy_client() const;
  // Stores the mode, then builds the client for it under the client's lock
  // (callers wait for the new one) and swaps it in. Requests that took the
  // old client keep it.
  void switch_dns_policy(DnsPolicyMode mode, const DohSettings& settings = doh_settings_from_environment());

  std::optional<json::Value> account_profile() const;
  void set_account_profile(json::Value profile);
  // The profile write of a client: refused (false, nothing changed) when
  // the stored profile is a kid or student account of another type; else
  // `persist` runs with the profile and it replaces the stored one, both
  // under the profile's lock, so that two writes cannot cross between the
  // check and the change, nor leave the cell and the store apart.
  bool replace_account_profile(json::Value profile, const std::function<void(const json::Value&)>& persist);

  // The daily time limit in minutes; nothing reads it to limit anything yet.
  std::optional<std::uint64_t> daily_time_limit() const;
  void set_daily_time_limit(std::optional<std::uint64_t> minutes);

  // The education state under its lock.
  template <class F>
  auto with_edu_state(F&& f) {
    std::lock_guard lock(edu_mutex_);
    return f(edu_state_);
  }

 private:
  mutable std::mutex filter_mutex_;
  ContentFilterLevel filter_level_ = ContentFilterLevel::Off;
  mutable std::shared_mutex mode_mutex_;
  DnsPolicyMode mode_ = kDnsPolicyMalwareProtection;
  mutable std::shared_mutex client_mutex_;
  std::shared_ptr<const PolicyClient> client_;
  mutable std::mutex profile_mutex_;
  std::optional<json::Value> profile_;
  mutable std::mutex time_limit_mutex_;
  std::optional<std::uint64_t> daily_time_limit_;
  std::mutex edu_mutex_;
  EduState edu_state_;
};

// The account type of a profile: "kid" or "student" when any of its
// "account_type" or "accountType" members says so ("account_type" looked at
// first); else its "account_type" when the member is there, else its
// "accountType"; "individual" when the value found is no string, when
// neither member is there or the profile is no object. Every reader of a
// profile's account type goes through this one.
std::string account_type(const json::Value& profile);
// A string member of a profile under its snake_case name ("age_bracket",
// what the window stores), else under its camelCase one ("ageBracket");
// none when the value found is no string or the profile is no object.
std::optional<std::string> profile_text(const json::Value& profile, std::string_view snake, std::string_view camel);
// "kid" and "student" accounts get the protections.
bool is_kid_account(const json::Value& profile);

// What the account's tools may do, as its profile is now: a kid or student
// account's limits (no commands, no file changes, no agents, MCP servers or
// cloud bots, no web), else none. The one place every road that runs tools
// for the account asks: chat turns, agent runs, bots and cloud bots.
agent::chat_orchestrator::ToolLimits account_tool_limits(const KidProtections* cells);
agent::chat_orchestrator::ToolLimits account_tool_limits(const DaemonState& state);

// The level the chat code screens at now (Off for a state without the cells).
ContentFilterLevel current_filter_level(const DaemonState& state);
// Whether chat runs as for a kids account: the account's profile is a kid
// or student one. The filter level plays no part: an adult's Strict filter
// (education mode) keeps an adult's turn, and a parent's lower level for a
// kid account keeps a kid's.
bool is_kids(const DaemonState& state);

// Replaces the profile in the cell and in the settings table (a failed
// write is logged; the cell holds it all the same); false, and nothing
// changed, when a kid or student account would change its account type.
bool store_account_profile(DaemonState& state, json::Value profile);
// What a kid or student profile switches on: the filter at Strict and the
// DNS policy at Family with a new client, each with its info line.
void apply_kid_protections(DaemonState& state);
// Then its budget: the caps of "default" not set yet become 1,000,000
// tokens and 3.00 USD a day and 50.00 USD a month, hard cap on, saved at
// once.
void apply_kid_budget(DaemonState& state);
// Start-up: reads the stored profile into the cell and, for a kid or
// student account, sets the filter Strict and the DNS policy Family.
void restore_kid_protections(DaemonState& state);
// Saves the budget enforcer's state now, when the state has both parts.
void save_budgets(DaemonState& state);

}  // namespace corvanta::daemon::kid_protections
