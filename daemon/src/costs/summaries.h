#pragma once
// What clients see of the ledger: summaries of its entries, per-day totals
// and the budget lines that measure spending against the cost budget. Every
// function reads a ledger whose lock the caller holds.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "costs/ledger.h"
#include "corvanta/json/value.h"

namespace corvanta::daemon::costs {

// Both ends included; a start above the end selects nothing.
using TimeWindow = std::pair<std::uint64_t, std::uint64_t>;

struct CostSummary {
  double total_cost_usd = 0.0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t total_cached_tokens = 0;
  std::map<std::string, double> by_provider;
  std::map<std::string, double> by_project;
  std::map<std::string, double> by_agent_role;
  std::map<std::string, double> by_model;
  std::uint32_t entry_count = 0;
};

struct BudgetLine {
  std::string budget_type;  // "monthly", "project" or "provider"
  double budget_usd = 0.0;
  double spent_usd = 0.0;
  double remaining_usd = 0.0;
  double percentage = 0.0;  // a fraction: 1.0 is the whole budget
  bool exceeded = false;
  bool warning = false;
};

CostSummary summarize_cost_entries(std::span<const CostEntry> entries, std::optional<TimeWindow> window = std::nullopt);
// Adds one entry to a summary (the session summary sums by the same rules).
void add_to_summary(CostSummary& summary, const CostEntry& entry);

// The "monthly" line first (spending of the current UTC month), then one
// line per project budget, then one per provider budget.
std::vector<BudgetLine> compute_budget_lines(const CostTracker& tracker);

// The days on record, oldest first; with days above 0, only that many of
// the most recent.
std::vector<DailyCost> daily_costs(const CostTracker& tracker, std::uint32_t days);

// The JSON values of the answers, every object's keys in ascending order and
// numbers that are not finite as null.
json::Value write_cost_summary_value(const CostSummary& summary);
json::Value write_daily_cost_value(std::span<const DailyCost> days);
json::Value write_budget_line_value(const BudgetLine& line);

// The sum of the costs of the entries from `since` on (Unix seconds).
double spending_since(std::span<const CostEntry> entries, std::uint64_t since);

}  // namespace corvanta::daemon::costs
