/*
 * Keeps the protections of a kid or student account and switches them on. The stored profile
 * decides the tool limits and the kid chat mode at the moment they are asked for, while the filter
 * level, DNS policy and budget caps are set by separate calls. At start-up restore_kid_protections
 * fills the profile cell from the settings table and sets filter and DNS again. Later writes go
 * through store_account_profile, which only records the profile; apply_kid_protections and
 * apply_kid_budget are further steps. The cells have separate locks, so a reader can see the new
 * filter level before the new DNS client.
 */
#include "kid_protections/kid_protections.h"

#include <utility>

#include "corvanta/database/state_database.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "costs/budget_enforcer.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::kid_protections {

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::kid_protections"); }

// A kid account's caps of "default": 1,000,000 tokens and 3.00 USD a day,
// 50.00 USD a month.
const costs::BudgetEnforcer::DefaultLimits kKidLimits{3.00, 50.00, 1'000'000, std::nullopt};

}  // namespace

// The mode is taken from the client so that the two agree from the start. Without a client the
// mode keeps its in-class default, and policy_client() returns null until switch_dns_policy stores
// one.
KidProtections::KidProtections(std::shared_ptr<const PolicyClient> client) : client_(std::move(client)) {
  if (client_) mode_ = client_->mode();
}

ContentFilterLevel KidProtections::filter_level() const {
  std::lock_guard lock(filter_mutex_);
  return filter_level_;
}

void KidProtections::set_filter_level(ContentFilterLevel level) {
  std::lock_guard lock(filter_mutex_);
  filter_level_ = level;
}

DnsPolicyMode KidProtections::dns_policy_mode() const {
  std::shared_lock lock(mode_mutex_);
  return mode_;
}

std::shared_ptr<const PolicyClient> KidProtections::policy_client() const {
  std::shared_lock lock(client_mutex_);
  return client_;
}

void KidProtections::switch_dns_policy(DnsPolicyMode mode, const DohSettings& settings) {
  {
    std::unique_lock lock(mode_mutex_);
    mode_ = mode;
  }
  // the mode and the client locks are taken one after the other, never both
  const DnsPolicyMode current = dns_policy_mode();
  std::unique_lock lock(client_mutex_);
  client_ = build_policy_client(current, settings);
}

std::optional<json::Value> KidProtections::account_profile() const {
  std::lock_guard lock(profile_mutex_);
  return profile_;
}

void KidProtections::set_account_profile(json::Value profile) {
  std::lock_guard lock(profile_mutex_);
  profile_ = std::move(profile);
}

bool KidProtections::replace_account_profile(json::Value profile,
                                             const std::function<void(const json::Value&)>& persist) {
  std::lock_guard lock(profile_mutex_);
  // With "kid" stored, a profile of type "student" or "individual" is refused, while another "kid"
  // profile passes, so its other fields can still be updated. An empty cell or a stored
  // "individual" accepts every type.
  if (profile_ && is_kid_account(*profile_) && account_type(*profile_) != account_type(profile)) return false;
  // Runs before the assignment, so an exception from persist leaves the cell as it was. The mutex
  // is held here and is not recursive: a persist that called account_profile() or
  // set_account_profile() on this object would lock it twice.
  persist(profile);
  profile_ = std::move(profile);
  return true;
}

std::optional<std::uint64_t> KidProtections::daily_time_limit() const {
  std::lock_guard lock(time_limit_mutex_);
  return daily_time_limit_;
}

void KidProtections::set_daily_time_limit(std::optional<std::uint64_t> minutes) {
  std::lock_guard lock(time_limit_mutex_);
  daily_time_limit_ = minutes;
}

namespace {

bool is_kid_type(std::string_view type) { return type == "kid" || type == "student"; }

}  // namespace

std::string account_type(const json::Value& profile) {
  if (!profile.is_object()) return "individual";
  // Two spellings of one fact, and a repeated key, can disagree: any of
  // them that says kid or student wins, or an adult's reading of the same
  // profile would lift the filter, the budget and the parent's sync.
  for (std::string_view key : {"account_type", "accountType"}) {
    // The members are walked one by one because a single lookup yields one value per name.
    // {"account_type": "individual", "accountType": "kid"} returns "kid" here, where the lookup
    // further down would have settled on "individual".
    for (const json::Member& m : profile.as_object()) {
      if (m.name == key && m.value.is_string() && is_kid_type(m.value.as_string())) return m.value.as_string();
    }
  }
  const json::Value* found = profile.find("account_type");
  // The second name counts only when the first is absent: an "account_type" of 5 beside an
  // "accountType" of "business" gives "individual".
  if (found == nullptr) found = profile.find("accountType");
  if (found == nullptr || !found->is_string()) return "individual";
  return found->as_string();
}

std::optional<std::string> profile_text(const json::Value& profile, std::string_view snake, std::string_view camel) {
  if (!profile.is_object()) return std::nullopt;
  for (std::string_view key : {snake, camel}) {
    const json::Value* v = profile.find(key);
    // A value that is not a string does not end the search: the camelCase name is still tried
    // after it.
    if (v != nullptr && v->is_string()) return v->as_string();
  }
  return std::nullopt;
}

bool is_kid_account(const json::Value& profile) { return is_kid_type(account_type(profile)); }

ContentFilterLevel current_filter_level(const DaemonState& state) {
  return state.kid_protections ? state.kid_protections->filter_level() : ContentFilterLevel::Off;
}

agent::chat_orchestrator::ToolLimits account_tool_limits(const KidProtections* cells) {
  // This is a copy made under the profile's lock, so the type check runs without holding it. No
  // cells or no profile yet means the default ToolLimits.
  const std::optional<json::Value> profile = cells ? cells->account_profile() : std::nullopt;
  return profile && is_kid_account(*profile) ? agent::chat_orchestrator::kid_account_limits()
                                             : agent::chat_orchestrator::ToolLimits{};
}

agent::chat_orchestrator::ToolLimits account_tool_limits(const DaemonState& state) {
  return account_tool_limits(state.kid_protections.get());
}

bool is_kids(const DaemonState& state) {
  if (!state.kid_protections) return false;
  const std::optional<json::Value> profile = state.kid_protections->account_profile();
  return profile && is_kid_account(*profile);
}

void save_budgets(DaemonState& state) {
  if (state.budget_enforcer && state.state_db) costs::persist_budget_state(*state.budget_enforcer, *state.state_db);
}

bool store_account_profile(DaemonState& state, json::Value profile) {
  // The cells must exist. The callback catches std::exception itself, because one that escaped
  // would end replace_account_profile before it updates the cell. Without a database the profile
  // lives in memory only.
  return state.kid_protections->replace_account_profile(std::move(profile), [&state](const json::Value& p) {
    if (!state.state_db) return;
    try {
      state.state_db->set_setting(kAccountProfileKey, json::to_string(p));
    } catch (const std::exception& e) {
      lg().warn("Failed to save the account profile: {}", e.what());
    }
  });
}

void apply_kid_protections(DaemonState& state) {
  // The cells must exist here, as there is no test for them; restore_kid_protections makes its
  // own.
  KidProtections& kp = *state.kid_protections;
  kp.set_filter_level(ContentFilterLevel::Strict);
  lg().info("Kid account detected — content filter set to Strict");
  kp.switch_dns_policy(kDnsPolicyFamily);
  lg().info("Kid account detected — DNS policy set to Family");
}

void apply_kid_budget(DaemonState& state) {
  if (state.budget_enforcer) {
    // only the caps not set yet: a profile sent again must not undo a
    // limit that a parent set since
    state.budget_enforcer->fill_missing_limits(std::string(kDefaultBudgetUser), kKidLimits);
    lg().info("Kid account detected — budget enforcer set to 1M tokens/day (parent-adjustable)");
    save_budgets(state);
  }
}

void restore_kid_protections(DaemonState& state) {
  if (!state.kid_protections || !state.state_db) return;
  std::optional<std::string> stored;
  try {
    stored = state.state_db->get_setting(kAccountProfileKey);
  } catch (const std::exception& e) {
    lg().warn("Failed to read the stored account profile: {}", e.what());
    return;
  }
  if (!stored) return;
  auto profile = json::parse(*stored);
  if (!profile) {
    lg().warn("Stored account profile is unreadable: {}", profile.error().to_string());
    return;
  }
  // Worked out before the next line moves the profile away; afterwards *profile must not be read.
  const bool kid = is_kid_account(*profile);
  state.kid_protections->set_account_profile(std::move(*profile));
  // An adult's profile is kept in the cell too, but leaves filter and DNS as they are. Budget caps
  // are not set on this path: apply_kid_budget saves them when it fills them in.
  if (!kid) return;
  state.kid_protections->set_filter_level(ContentFilterLevel::Strict);
  state.kid_protections->switch_dns_policy(kDnsPolicyFamily);
  lg().info("Kid account restored — content filter Strict, DNS policy Family");
}

}  // namespace corvanta::daemon::kid_protections
