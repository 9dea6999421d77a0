// The chat budget gate and the accounting of a finished turn.

#include "handlers/chat/budget.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "corvanta/database/state_database.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/protocol/chat.h"
#include "corvanta/protocol/core.h"
#include "corvanta/runtime/blocking.h"
#include "costs/ledger.h"
#include "costs/pricing.h"
#include "costs/summaries.h"
#include "events/event_bus.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::handlers::chat {
using costs::UsageAlertLevel;
using protocol::EventKind;
using protocol::WsEvent;

namespace {

// In lookup order: "gpt-4o" must be found before "gpt-4".
constexpr std::array<std::pair<std::string_view, double>, 8> kTurnEstimates = {{{"opus", 0.15},
                                                                                {"sonnet", 0.03},
                                                                                {"haiku", 0.003},
                                                                                {"gpt-4o", 0.05},
                                                                                {"gpt-4", 0.06},
                                                                                {"flash", 0.001},
                                                                                {"deepseek", 0.002},
                                                                                {"llama", 0.001}}};
// Also the price of an empty model name, since no fragment can be found in it.
constexpr double kUnknownModelEstimate = 0.01;
// The daily token limit the events report when none is set.
constexpr double kDefaultTokenLimit = 1'000'000.0;

}  // namespace

double estimate_turn_cost(std::string_view model) {
  // A fragment may stand anywhere in the name and the first hit ends the search: "gpt-4o-mini"
  // holds both gpt fragments and is priced at 0.05.
  for (const auto& [fragment, cost] : kTurnEstimates)
    if (model.find(fragment) != std::string_view::npos) return cost;
  return kUnknownModelEstimate;
}

double estimate_turn_cost(std::string_view model, std::string_view message) {
  // The reply's length is unknown before the turn, so output counts as 0 tokens; the flat estimate
  // is the floor that keeps a short message from being weighed at almost nothing.
  return std::max(estimate_turn_cost(model), costs::model_cost_usd(model, estimate_tokens(message), 0));
}

// Integer division rounds down: 10 bytes give 2 tokens, 3 bytes give 0. Bytes are counted, not
// characters, so non-ASCII UTF-8 text weighs more per character.
std::uint64_t estimate_tokens(std::string_view text) { return text.size() / 4; }

std::string budget_model_name(const std::optional<std::string>& model_override,
                              const std::optional<std::string>& active_model) {
  // An override stored as empty text counts as no override.
  if (model_override && !model_override->empty()) return *model_override;
  return active_model.value_or("");
}

namespace {

// "ask your parent" is for children; an adult at the cap is told plainly
costs::BudgetCheckOutcome for_account(costs::BudgetCheckOutcome outcome, bool is_kids) {
  // Only a refusal with exactly this reason is reworded; other refusals, the token text among
  // them, pass through unchanged.
  if (!outcome.allowed && !is_kids && outcome.reason == costs::kSpendingLimitReached)
    outcome.reason = std::string(kAdultSpendingLimit);
  return outcome;
}

}  // namespace

costs::BudgetCheckOutcome check_chat_budget(costs::BudgetEnforcer& enforcer, std::string_view model,
                                            std::string_view message, bool is_kids) {
  return for_account(enforcer.check_budget_with_tokens(std::string(kChatBudgetUser), estimate_turn_cost(model, message),
                                                       estimate_tokens(message)),
                     is_kids);
}

// Reserves nothing itself: it takes charge of a reservation already made, so the amounts must be
// the ones given to reserve_budget.
BudgetHold::BudgetHold(std::shared_ptr<costs::BudgetEnforcer> enforcer, double cost_usd, std::uint64_t tokens)
    : enforcer_(std::move(enforcer)), cost_usd_(cost_usd), tokens_(tokens) {}

BudgetHold::~BudgetHold() {
  // Copying is deleted, so each hold releases once, when the last shared handle goes and on that
  // handle's thread.
  if (enforcer_) enforcer_->release_budget(std::string(kChatBudgetUser), cost_usd_, tokens_);
}

BudgetVerdict reserve_chat_budget(const std::shared_ptr<costs::BudgetEnforcer>& enforcer, std::string_view model,
                                  std::string_view message, bool is_kids) {
  BudgetVerdict verdict;
  if (!enforcer) return verdict;
  // Computed once and used for both the reservation and the hold, so that what is given back
  // equals what was taken.
  const double cost = estimate_turn_cost(model, message);
  const std::uint64_t tokens = estimate_tokens(message);
  const auto outcome = for_account(enforcer->reserve_budget(std::string(kChatBudgetUser), cost, tokens), is_kids);
  if (!outcome.allowed) {
    // BudgetVerdict has no separate flag for "not allowed", so a refusal without a reason must
    // still set the optional.
    verdict.refusal = outcome.reason.value_or("");
    return verdict;
  }
  // Allowed but not reserved leaves the hold null; a hold here would later release an amount that
  // was never added.
  if (outcome.reserved) verdict.hold = std::make_shared<BudgetHold>(enforcer, cost, tokens);
  return verdict;
}

double chat_turn_cost(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  return costs::model_cost_usd(model, input_tokens, output_tokens);
}

double session_cost_total(costs::CostTracker& ledger, std::string_view session_id) {
  // Held for the whole scan, which visits every ledger entry, so recordings from other turns wait
  // until the sum is done.
  std::lock_guard lock(ledger.mutex);
  double total = 0.0;
  for (const auto& entry : ledger.entries)
    if (entry.session_id == session_id) total += entry.cost_usd;
  return total;
}

TurnCharge record_chat_usage(costs::BudgetEnforcer& enforcer, costs::CostTracker* ledger, const TurnUsage& usage) {
  TurnCharge charge;
  charge.cost_usd = chat_turn_cost(usage.model, usage.input_tokens, usage.output_tokens);
  const std::string user(kChatBudgetUser);
  // Input and output count together against the token limit: 1200 in and 300 out add 1500.
  charge.level = enforcer.record_usage(user, charge.cost_usd, usage.input_tokens + usage.output_tokens);
  // Read after record_usage, so the figures sent in the events include this turn.
  charge.status = enforcer.get_budget_status(user);
  if (ledger != nullptr) {
    costs::CostEntry entry;
    entry.id = crypto::new_uuid();
    entry.provider = usage.provider;
    entry.model = usage.model;
    entry.project_id = usage.project_id;
    entry.session_id = usage.session_id;
    entry.agent_role = "orchestrator";
    entry.input_tokens = usage.input_tokens;
    entry.output_tokens = usage.output_tokens;
    entry.cost_usd = charge.cost_usd;
    {
      // The inner block ends the lock before session_cost_total, which takes the same mutex.
      std::lock_guard lock(ledger->mutex);
      entry.timestamp = ledger->now_unix_secs();
      costs::record_cost_entry(*ledger, std::move(entry));
    }
    // The entry was moved into the ledger, so the session id comes from usage; summing after the
    // append includes this turn.
    charge.session_total_usd = session_cost_total(*ledger, usage.session_id);
  } else {
    charge.session_total_usd = charge.cost_usd;
  }
  return charge;
}

void send_budget_events(events::EventBus& bus, const TurnCharge& charge, bool is_kids) {
  // Relies on the order of the UsageAlertLevel values: those below Warning send nothing.
  if (charge.level < UsageAlertLevel::Warning) return;
  // With 8.50 spent of a 10.00 limit the ratio is 0.85: at Warning that passes 0.8 and dollars are
  // reported, at Exceeded it misses 1.0 and tokens are. When by_dollars is true, the status and a
  // positive dollar limit exist, which the later dereferences and the division depend on.
  const auto& s = charge.status;
  // the dollar rule decides when a dollar limit is set and reached
  const bool by_dollars =
      s && s->daily_limit_usd && *s->daily_limit_usd > 0 &&
      s->daily_spent_usd / *s->daily_limit_usd >= (charge.level == UsageAlertLevel::Exceeded ? 1.0 : 0.8);
  const double used_tokens = s ? static_cast<double>(s->daily_tokens_used) : 0.0;
  const double token_limit = s && s->daily_token_limit ? static_cast<double>(*s->daily_token_limit) : kDefaultTokenLimit;
  if (charge.level == UsageAlertLevel::Exceeded) {
    protocol::BudgetLimitReachedData reached{std::string(kChatBudgetUser), by_dollars ? "cost" : "token",
                                             by_dollars ? s->daily_spent_usd : used_tokens,
                                             by_dollars ? *s->daily_limit_usd : token_limit};
    bus.publish(WsEvent{{EventKind::BudgetLimitReached, std::move(reached)}});
    if (is_kids) bus.publish(WsEvent{{EventKind::KidsBudgetExhausted, protocol::KidsBudgetExhaustedData{}}});
    // Exceeded ends here, so a kids account gets the exhausted event without a warning after it.
    return;
  }
  if (!is_kids) return;
  // 850,000 of 1,000,000 tokens give 85.0; a token limit of zero gives 0 instead of a division by
  // zero.
  const double pct = by_dollars ? s->daily_spent_usd / *s->daily_limit_usd * 100.0
                                : (token_limit == 0 ? 0.0 : used_tokens / token_limit * 100.0);
  // Subtracted as doubles so that an overrun goes negative and is sent as 0; converting a negative
  // value to the unsigned type would be undefined.
  const double left = token_limit - used_tokens;
  bus.publish(WsEvent{{EventKind::KidsBudgetWarning,
                       protocol::KidsBudgetWarningData{pct, left > 0 ? static_cast<std::uint64_t>(left) : 0}}});
}

void persist_budget_state(costs::BudgetEnforcer& enforcer, database::StateDatabase& db) {
  // The qualifier is needed: BudgetEnforcer lives in costs, so an unqualified call would bring
  // both functions of this name into the lookup.
  costs::persist_budget_state(enforcer, db);
}

TurnCharge account_chat_turn_now(const std::shared_ptr<DaemonState>& state, TurnUsage usage) {
  // Here the reservation goes with usage on return, the level stays None and no event is sent.
  if (!state->budget_enforcer) {
    TurnCharge charge;
    charge.cost_usd = chat_turn_cost(usage.model, usage.input_tokens, usage.output_tokens);
    charge.session_total_usd = charge.cost_usd;
    return charge;
  }
  // Taken out of usage so that the moment of release is chosen below; should a step throw first,
  // unwinding still drops this handle.
  std::shared_ptr<BudgetHold> hold = std::move(usage.hold);
  TurnCharge charge = record_chat_usage(*state->budget_enforcer, state->cost_tracker.get(), usage);
  // the reservation given back below is held apart from the state and is
  // no part of what is written
  if (state->state_db) chat::persist_budget_state(*state->budget_enforcer, *state->state_db);
  // recorded first: between the two a turn's cost would count nowhere
  hold.reset();
  if (state->event_bus) send_budget_events(*state->event_bus, charge, usage.is_kids);
  return charge;
}

boost::asio::awaitable<TurnCharge> account_chat_turn(std::shared_ptr<DaemonState> state, TurnUsage usage) {
  // The job owns its copies of state and usage, so both outlive the suspension; mutable lets it
  // move usage out of the capture.
  auto account = [state, usage = std::move(usage)]() mutable { return account_chat_turn_now(state, std::move(usage)); };
  co_return co_await runtime::spawn_blocking(std::move(account));
}

}  // namespace corvanta::daemon::handlers::chat
