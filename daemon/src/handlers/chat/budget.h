#pragma once
// The chat road's budget: the gate before a turn and the accounting after
// it, over the daemon-wide budget enforcer (user "default") and the cost
// ledger.
//
// Chat turns are priced and counted like any model call: the gate weighs
// the message's tokens beside a dollar estimate of the model, and a turn
// adds its priced cost and its tokens to the enforcer and one entry to the
// ledger. The gate and the recording block on the enforcer's and the
// ledger's locks (the ledger also writes its file): the gate is called from
// a request handler, which runs on the blocking pool; the after-turn step
// moves its blocking parts there itself.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "costs/budget_enforcer.h"
#include "handlers/chat/chat.h"

namespace corvanta::database {
class StateDatabase;
}
namespace corvanta::daemon {
struct DaemonState;
}
namespace corvanta::daemon::events {
class EventBus;
}
namespace corvanta::daemon::costs {
struct CostTracker;
}

namespace corvanta::daemon::handlers::chat {

// The budget user of every chat turn.
inline constexpr std::string_view kChatBudgetUser = "default";
// The refusal an adult account reads at a hard cap; a kids account reads
// the enforcer's own text, which sends the child to a parent.
inline constexpr std::string_view kAdultSpendingLimit = "You've reached your spending limit.";

// What the gate guesses one turn costs, by the first model-name fragment
// found (case-sensitive): opus 0.15, sonnet 0.03, haiku 0.003, gpt-4o 0.05,
// gpt-4 0.06, flash 0.001, deepseek 0.002, llama 0.001; 0.01 otherwise.
double estimate_turn_cost(std::string_view model);
// The estimate of a turn that sends `message`: the larger of the above and
// the message's tokens priced as the model's input, so that a long
// message on a dear model is not guessed at the price of a short one.
double estimate_turn_cost(std::string_view model, std::string_view message);
// Tokens of a text without a tokenizer: its bytes divided by 4.
std::uint64_t estimate_tokens(std::string_view text);

// The model the estimate is made for: the session's override (the value of
// setting "model_override:<session id>", as the turn read it) when set and
// not empty, else the model of the provider the turn runs on (the one the
// session chose, else the active one); empty when neither is known.
std::string budget_model_name(const std::optional<std::string>& model_override,
                              const std::optional<std::string>& active_model);

// The gate (blocking). Checks the turn's dollar estimate and the message's
// estimated tokens against "default", what running turns reserved counted
// as spent; a refusal's message depends on the account: kids accounts read
// the enforcer's texts, adults the plain spending-limit text or the token
// text.
costs::BudgetCheckOutcome check_chat_budget(costs::BudgetEnforcer& enforcer, std::string_view model,
                                            std::string_view message, bool is_kids);

// A turn's reserved estimate in the enforcer, given back when the hold
// goes: at the end of the turn once its usage is recorded, or at once for
// a message that starts no turn.
class BudgetHold {
 public:
  BudgetHold(std::shared_ptr<costs::BudgetEnforcer> enforcer, double cost_usd, std::uint64_t tokens);
  ~BudgetHold();
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;

 private:
  std::shared_ptr<costs::BudgetEnforcer> enforcer_;
  double cost_usd_;
  std::uint64_t tokens_;
};

// The gate with its reservation (blocking): the check of check_chat_budget
// and, when the turn may run, its estimate reserved in the same step, so
// that turns gated at once see each other. Without an enforcer: allowed,
// nothing held.
BudgetVerdict reserve_chat_budget(const std::shared_ptr<costs::BudgetEnforcer>& enforcer, std::string_view model,
                                  std::string_view message, bool is_kids);

// What one turn used; tokens are the run's reported usage, else the byte
// estimates of the message and the reply.
struct TurnUsage {
  std::string session_id;
  std::string project_id;  // the turn's project folder; empty when none
  std::string provider;    // the provider's display name
  std::string model;       // empty when the run named none
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  bool is_kids = false;
  // The turn's reservation, given back once the usage is recorded.
  std::shared_ptr<BudgetHold> hold = nullptr;
};

struct TurnCharge {
  double cost_usd = 0.0;
  double session_total_usd = 0.0;  // every ledger entry of the session, this one included
  costs::UsageAlertLevel level = costs::UsageAlertLevel::None;
  std::optional<costs::BudgetStatus> status;  // "default" after the recording
};

// Priced with the model price table.
double chat_turn_cost(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens);
// The sum of the ledger's entries of the session (caller holds no lock).
double session_cost_total(costs::CostTracker& ledger, std::string_view session_id);

// Records the turn (blocking): its cost and tokens in the enforcer, one
// ledger entry (role "orchestrator"); the ledger may be absent.
TurnCharge record_chat_usage(costs::BudgetEnforcer& enforcer, costs::CostTracker* ledger, const TurnUsage& usage);

// The budget events of a recording: at level 3 BudgetLimitReached to every
// account and KidsBudgetExhausted to kids accounts; at level 2
// KidsBudgetWarning to kids accounts only.
void send_budget_events(events::EventBus& bus, const TurnCharge& charge, bool is_kids);

// Writes the budget state into the settings (blocking); a failure is logged.
void persist_budget_state(costs::BudgetEnforcer& enforcer, database::StateDatabase& db);

// The after-turn step: records and writes the state, gives back the turn's
// reservation, sends the events; on the calling thread, which it blocks
// (a blocking-pool job's). Without an enforcer nothing is recorded and the
// charge only carries the price. Failed and cut turns pass through it too,
// with what the provider reported.
TurnCharge account_chat_turn_now(const std::shared_ptr<DaemonState>& state, TurnUsage usage);
// The same as one job on the blocking pool.
boost::asio::awaitable<TurnCharge> account_chat_turn(std::shared_ptr<DaemonState> state, TurnUsage usage);

}  // namespace corvanta::daemon::handlers::chat
