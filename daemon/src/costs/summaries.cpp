/*
 * Totals ledger entries and turns the results into JSON values. Summaries and budget lines are
 * recomputed from the entries on each call by a linear scan, while the daily figures are copied
 * from the per-day map the tracker already keeps. No function here takes a lock or changes the
 * tracker. The three kinds of budget share one helper, so they follow the same rules for exceeded
 * and warning.
 */
#include "costs/summaries.h"

#include <algorithm>

namespace corvanta::daemon::costs {

namespace {

// The std::map iterates in ascending key order, so the members are already sorted when they are
// appended.
json::Value map_value(const std::map<std::string, double>& m) {
  json::Object o;
  o.reserve(m.size());
  for (const auto& [k, v] : m) o.push_back({k, json::Value(v)});
  return json::Value(std::move(o));
}

// The writers below list members in reading order, so the ascending key order the header promises
// for them rests on this call.
json::Value object_of(json::Object members) { return json::canonical(json::Value(std::move(members))); }

}  // namespace

void add_to_summary(CostSummary& s, const CostEntry& e) {
  s.total_cost_usd += e.cost_usd;
  s.total_input_tokens += e.input_tokens;
  s.total_output_tokens += e.output_tokens;
  s.total_cached_tokens += e.cached_tokens;
  s.by_provider[e.provider] += e.cost_usd;
  s.by_project[e.project_id] += e.cost_usd;
  // An entry without a role still counts in the totals, so the amounts by role can add up to less
  // than total_cost_usd.
  if (e.agent_role) s.by_agent_role[*e.agent_role] += e.cost_usd;
  s.by_model[e.model] += e.cost_usd;
  ++s.entry_count;
}

CostSummary summarize_cost_entries(std::span<const CostEntry> entries, std::optional<TimeWindow> window) {
  CostSummary s;
  for (const CostEntry& e : entries) {
    if (window && (e.timestamp < window->first || e.timestamp > window->second)) continue;
    add_to_summary(s, e);
  }
  return s;
}

double spending_since(std::span<const CostEntry> entries, std::uint64_t since) {
  double sum = 0.0;
  for (const CostEntry& e : entries) {
    // There is no upper bound: an entry stamped later than the current time counts as well.
    if (e.timestamp >= since) sum += e.cost_usd;
  }
  return sum;
}

namespace {

// With a budget of 100, a threshold of 0.8 and 85 spent, the line has percentage 0.85, warning set
// and 15 remaining. With 120 spent it is exceeded, warning is off and remaining stays at 0 instead
// of going to -20.
BudgetLine make_line(std::string type, double budget, double spent, double threshold) {
  BudgetLine line;
  line.budget_type = std::move(type);
  line.budget_usd = budget;
  line.spent_usd = spent;
  // A zero budget would divide by zero, so its percentage stays 0; the line still becomes exceeded
  // with the first positive cost.
  line.percentage = budget > 0.0 ? spent / budget : 0.0;
  // Spending exactly the budget is not exceeded. It gives percentage 1.0, which is a warning for a
  // threshold up to 1.
  line.exceeded = spent > budget;
  line.warning = !line.exceeded && line.percentage >= threshold;
  line.remaining_usd = std::max(budget - spent, 0.0);
  return line;
}

}  // namespace

std::vector<BudgetLine> compute_budget_lines(const CostTracker& tracker) {
  const BudgetConfig& budget = tracker.budget;
  std::vector<BudgetLine> lines;
  if (budget.monthly_budget_usd) {
    // the current UTC month, as the cloud spend check counts it: the ledger
    // reaches back further than a month, and a monthly budget has to reset
    const double spent = spending_since(tracker.entries, month_start(tracker.now_unix_secs()));
    lines.push_back(make_line("monthly", *budget.monthly_budget_usd, spent, budget.warning_threshold));
  }
  // Project and provider lines sum every entry the tracker holds, with no date limit, unlike the
  // monthly line.
  for (const auto& [project, amount] : budget.project_budgets) {
    double spent = 0.0;
    for (const CostEntry& e : tracker.entries) {
      if (e.project_id == project) spent += e.cost_usd;
    }
    lines.push_back(make_line("project", amount, spent, budget.warning_threshold));
  }
  for (const auto& [provider, amount] : budget.provider_budgets) {
    double spent = 0.0;
    for (const CostEntry& e : tracker.entries) {
      if (e.provider == provider) spent += e.cost_usd;
    }
    lines.push_back(make_line("provider", amount, spent, budget.warning_threshold));
  }
  return lines;
}

std::vector<DailyCost> daily_costs(const CostTracker& tracker, std::uint32_t days) {
  std::vector<DailyCost> out;
  out.reserve(tracker.daily.size());
  for (const auto& [key, day] : tracker.daily) out.push_back(day);
  std::sort(out.begin(), out.end(), [](const DailyCost& a, const DailyCost& b) { return a.date < b.date; });
  // The size check keeps end() - days from pointing before the first element. With 10 days on
  // record and days = 7, the 3 oldest are erased.
  if (days > 0 && days < out.size()) out.erase(out.begin(), out.end() - days);
  return out;
}

json::Value write_cost_summary_value(const CostSummary& s) {
  return object_of({
      {"total_cost_usd", json::Value(s.total_cost_usd)},
      {"total_input_tokens", json::Value(s.total_input_tokens)},
      {"total_output_tokens", json::Value(s.total_output_tokens)},
      {"total_cached_tokens", json::Value(s.total_cached_tokens)},
      {"by_provider", map_value(s.by_provider)},
      {"by_project", map_value(s.by_project)},
      {"by_agent_role", map_value(s.by_agent_role)},
      {"by_model", map_value(s.by_model)},
      {"entry_count", json::Value(s.entry_count)},
  });
}

json::Value write_daily_cost_value(std::span<const DailyCost> days) {
  json::Array a;
  a.reserve(days.size());
  for (const DailyCost& d : days) {
    a.push_back(object_of({
        {"date", json::Value(d.date)},
        {"total_cost_usd", json::Value(d.total_cost_usd)},
        {"by_provider", map_value(d.by_provider)},
        {"total_tokens", json::Value(d.total_tokens)},
    }));
  }
  return json::Value(std::move(a));
}

json::Value write_budget_line_value(const BudgetLine& line) {
  return object_of({
      {"budget_type", json::Value(line.budget_type)},
      {"budget_usd", json::Value(line.budget_usd)},
      {"spent_usd", json::Value(line.spent_usd)},
      {"remaining_usd", json::Value(line.remaining_usd)},
      {"percentage", json::Value(line.percentage)},
      {"exceeded", json::Value(line.exceeded)},
      {"warning", json::Value(line.warning)},
  });
}

}  // namespace corvanta::daemon::costs
