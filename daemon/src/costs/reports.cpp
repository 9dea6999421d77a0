// The cost report requests: summaries, session costs, day lists, exports,
// budget status and configuration, and cheaper-model suggestions.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "costs/handlers.h"
#include "corvanta/database/state_database.h"
#include "corvanta/json/file.h"
#include "corvanta/json/fields.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/costs.h"

namespace corvanta::daemon::costs {
using protocol::ResponseKind;
using protocol::WsResponse;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::costs"); }

// An unsigned decimal that fits 64 bits: digits only, one optional "+".
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  // "+5" reads as 5 and a lone "+" as nothing. A second sign is refused, since from_chars takes no
  // plus and no minus for an unsigned type.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first character that is no digit, so "12x" would pass as 12
  // without the comparison of end. A value above 18446744073709551615 comes back as an error code.
  if (err != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Alternative {
  std::string_view model;
  double input_per_m;
  double output_per_m;
};
// Dollars per million tokens, under full model names that are compared exactly. These rows are
// separate from the price table in pricing.cpp, which matches by substring, so a change of price
// has to be made in both places.
constexpr Alternative kAlternatives[] = {
    {"claude-opus-4", 15.0, 75.0}, {"claude-sonnet-4", 3.0, 15.0}, {"claude-haiku-3.5", 0.25, 1.25},
    {"gpt-4o", 2.5, 10.0},         {"gpt-4o-mini", 0.15, 0.6},     {"gemini-2.0-flash", 0.075, 0.3},
};

// RFC 4180: a field holding a comma, a quote or a line break is quoted, and
// its quotes doubled, so that no value can shift the columns after it.
void csv_field(std::string& out, std::string_view value) {
  // The plain case goes out unquoted. Otherwise the value a,"b" becomes "a,""b""": the outer pair
  // encloses the field and each inner quote is written twice.
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

WsResponse serialize_failure(std::string_view what, const std::exception& e) {
  return protocol::error_response(500, fmt::format("Failed to serialize {}: {}", what, e.what()), true);
}

}  // namespace

std::string format_cost_fixed(double value, int decimals) {
  // Handled before formatting because fmt spells this value in lower case. With six decimals 1.5
  // gives "1.500000".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // fmt rounds the exact binary value to nearest (a tie to even)
  return fmt::format("{:.{}f}", value, decimals);
}

std::optional<TimeWindow> parse_time_range(const std::optional<std::string>& text, std::uint64_t now) {
  // No window means the whole ledger. Text that is not understood ends the same way further down,
  // so a mistyped range widens the report instead of failing the request.
  if (!text || text->empty() || *text == "all") return std::nullopt;
  // The times are unsigned, so a span longer than now must stop at 0 instead of wrapping to a huge
  // start. The three spans are 7, 30 and 90 times 86,400 seconds; with now at 1,000,000,
  // "last_7_days" starts at 395,200.
  auto back = [now](std::uint64_t span) { return TimeWindow{now > span ? now - span : 0, now}; };
  if (*text == "last_7_days") return back(604'800);
  if (*text == "last_30_days") return back(2'592'000);
  if (*text == "last_90_days") return back(7'776'000);
  // A custom range is "start:end" in Unix seconds, split at the first colon: "100:200" gives 100
  // and 200, while "1:2:3" leaves "2:3" as the end and is refused. The order of the two is not
  // checked; in an export a start after the end selects nothing.
  const std::size_t colon = text->find(':');
  if (colon == std::string::npos) return std::nullopt;
  auto start = parse_unsigned(std::string_view(*text).substr(0, colon));
  auto end = parse_unsigned(std::string_view(*text).substr(colon + 1));
  if (!start || !end) return std::nullopt;
  return TimeWindow{*start, *end};
}

WsResponse handle_get_cost_summary(CostTracker& tracker, const std::optional<std::string>& time_range) {
  std::lock_guard lock(tracker.mutex);
  try {
    const CostSummary s = summarize_cost_entries(tracker.entries, parse_time_range(time_range, tracker.now_unix_secs()));
    return WsResponse{{ResponseKind::CostSummaryResult, protocol::CostSummaryResultData{write_cost_summary_value(s)}}};
  } catch (const std::exception& e) {
    return serialize_failure("cost summary", e);
  }
}

WsResponse handle_get_session_cost(CostTracker& tracker, const std::string& session_id) {
  std::lock_guard lock(tracker.mutex);
  try {
    // A session without entries leaves the summary as it was constructed, so an unknown id gets an
    // ordinary reply and not an error.
    CostSummary s;
    for (const CostEntry& e : tracker.entries) {
      if (e.session_id == session_id) add_to_summary(s, e);
    }
    return WsResponse{{ResponseKind::CostSummaryResult, protocol::CostSummaryResultData{write_cost_summary_value(s)}}};
  } catch (const std::exception& e) {
    return serialize_failure("session cost", e);
  }
}

WsResponse handle_get_daily_costs(CostTracker& tracker, std::uint32_t days) {
  std::lock_guard lock(tracker.mutex);
  try {
    const std::vector<DailyCost> list = daily_costs(tracker, days);
    return WsResponse{{ResponseKind::DailyCostsResult, protocol::DailyCostsResultData{write_daily_cost_value(list)}}};
  } catch (const std::exception& e) {
    return serialize_failure("daily costs", e);
  }
}

WsResponse handle_export_costs(CostTracker& tracker, const std::string& format,
                               const std::optional<std::string>& time_range) {
  // The match is exact, so "CSV" is refused too. Checking first also leaves the ledger's lock
  // untouched for a bad request.
  if (format != "csv" && format != "json") {
    return protocol::error_response(400, fmt::format("Unsupported format: {}", format), true);
  }
  std::lock_guard lock(tracker.mutex);
  const std::optional<TimeWindow> window = parse_time_range(time_range, tracker.now_unix_secs());
  // Both ends of the window are included.
  auto selected = [&](const CostEntry& e) {
    return !window || (e.timestamp >= window->first && e.timestamp <= window->second);
  };
  std::string data;
  if (format == "csv") {
    // The order of the twelve columns is repeated by the appends in the loop below; a column added
    // here must be added there at the same place.
    data =
        "id,timestamp,provider,model,project_id,session_id,agent_id,agent_role,input_tokens,output_tokens,"
        "cached_tokens,cost_usd\n";
    for (const CostEntry& e : tracker.entries) {
      if (!selected(e)) continue;
      csv_field(data, e.id);
      data += fmt::format(",{},", e.timestamp);
      csv_field(data, e.provider);
      data += ',';
      csv_field(data, e.model);
      data += ',';
      csv_field(data, e.project_id);
      data += ',';
      csv_field(data, e.session_id);
      data += ',';
      // An absent agent id and an empty one look the same in CSV: nothing between two commas.
      csv_field(data, e.agent_id.value_or(""));
      data += ',';
      csv_field(data, e.agent_role.value_or(""));
      // Six decimals round very small costs away: 0.0000004 is exported as 0.000000. The JSON
      // branch writes the entry in the cost log's own form instead.
      data += fmt::format(",{},{},{},{}\n", e.input_tokens, e.output_tokens, e.cached_tokens,
                          format_cost_fixed(e.cost_usd, 6));
    }
  } else {
    data = "[";
    bool first = true;
    for (const CostEntry& e : tracker.entries) {
      if (!selected(e)) continue;
      // The comma depends on entries written, not entries visited, so skipped ones leave no stray
      // comma; with none selected the result is "[]".
      if (!first) data += ',';
      first = false;
      write_cost_entry(e, data);
    }
    data += ']';
  }
  return WsResponse{{ResponseKind::CostExportResult, protocol::CostExportResultData{std::move(data), format}}};
}

WsResponse handle_get_budget_status(CostTracker& tracker) {
  std::lock_guard lock(tracker.mutex);
  try {
    json::Array lines;
    for (const BudgetLine& line : compute_budget_lines(tracker)) lines.push_back(write_budget_line_value(line));
    return WsResponse{
        {ResponseKind::BudgetStatusResult, protocol::BudgetStatusResultData{json::Value(std::move(lines))}}};
  } catch (const std::exception& e) {
    return serialize_failure("budget status", e);
  }
}

namespace {

// Used both for a client's new configuration and for the stored one at start-up, so both are held
// to the same rules.
json::Result<BudgetConfig> read_budget_config_text(std::string_view text) {
  return json::read_document(
      text, [](const json::Value& v) { return json::fields::read_or_throw<BudgetConfig>(v, read_budget_config); });
}

}  // namespace

// The order is parse, store, then apply: a bad text or a failed write returns early and leaves the
// budget in force as it was. Without a database the change lasts only as long as the process.
WsResponse handle_set_budget_config(CostTracker& tracker, database::StateDatabase* db, const std::string& config) {
  auto parsed = read_budget_config_text(config);
  if (!parsed)
    return protocol::error_response(400, fmt::format("Invalid budget config: {}", parsed.error().to_string()), true);
  std::string stored;
  // What is stored is the parsed configuration written out again, not the client's text. It must
  // happen before the move into the tracker below.
  write_budget_config_object(stored, *parsed);
  if (db != nullptr) {
    // kept so that budgets, and the cloud bots' monthly spend limit, outlive a restart
    try {
      db->set_setting(kBudgetConfigKey, stored);
    } catch (const std::exception& e) {
      return protocol::error_response(500, fmt::format("Failed to save budget config: {}", e.what()), true);
    }
  }
  {
    // The lock covers only the assignment, so recording a cost does not wait for the database
    // write above.
    std::lock_guard lock(tracker.mutex);
    tracker.budget = std::move(*parsed);
  }
  return protocol::ok_response("Budget config updated");
}

// Each early return leaves the tracker's present budget alone. A failed read or an unusable text
// is logged; a key never stored is normal and passes silently.
void load_budget_config(CostTracker& tracker, database::StateDatabase& db) {
  std::optional<std::string> stored;
  try {
    stored = db.get_setting(kBudgetConfigKey);
  } catch (const std::exception& e) {
    lg().warn("Failed to read the budget config: {}", e.what());
    return;
  }
  if (!stored) return;
  auto parsed = read_budget_config_text(*stored);
  if (!parsed) {
    lg().warn("Ignoring the stored budget config: {}", parsed.error().to_string());
    return;
  }
  std::lock_guard lock(tracker.mutex);
  tracker.budget = std::move(*parsed);
}

WsResponse handle_get_cost_suggestions(CostTracker& tracker, const std::string& session_id) {
  struct Usage {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    double cost = 0.0;
  };
  struct Suggestion {
    std::string current;
    // This view points into the constant table and stays valid, whereas the current model's name
    // is copied because the map it comes from is gone before the reply is built.
    std::string_view suggested;
    double savings;
  };
  std::vector<Suggestion> suggestions;
  {
    std::lock_guard lock(tracker.mutex);
    // Sorted by model name, which gives equal savings a fixed order in the stable sort below.
    std::map<std::string, Usage> by_model;
    for (const CostEntry& e : tracker.entries) {
      if (e.session_id != session_id) continue;
      Usage& u = by_model[e.model];
      u.input += e.input_tokens;
      u.output += e.output_tokens;
      u.cost += e.cost_usd;
    }
    // The session's tokens of each model are priced again at every alternative and compared with
    // the cost recorded. Example: 1,000,000 input and 200,000 output tokens recorded at $30 would
    // cost 3 + 3 = $6 on claude-sonnet-4, a saving of $24, and 0.25 + 0.25 = $0.50 on
    // claude-haiku-3.5, a saving of $29.50.
    for (const auto& [model, u] : by_model) {
      for (const Alternative& alt : kAlternatives) {
        if (alt.model == model) continue;
        const double alt_cost = alt.input_per_m * (static_cast<double>(u.input) / 1'000'000.0) +
                                alt.output_per_m * (static_cast<double>(u.output) / 1'000'000.0);
        // Written as a negation so that a NaN cost is skipped along with equal and dearer
        // alternatives. The savings are thus above zero, and the sort has no NaN to compare.
        if (!(u.cost > alt_cost)) continue;
        suggestions.push_back({model, alt.model, u.cost - alt_cost});
      }
    }
  }
  // Largest saving first, over all models of the session together.
  std::stable_sort(suggestions.begin(), suggestions.end(),
                   [](const Suggestion& a, const Suggestion& b) { return a.savings > b.savings; });
  try {
    json::Array out;
    out.reserve(suggestions.size());
    for (const Suggestion& s : suggestions) {
      // The sentence shows four decimals, as in "$24.0000/session", while potential_savings_usd
      // carries the unrounded number.
      out.push_back(json::canonical(json::Value(json::Object{
          {"suggestion", json::Value(fmt::format("Switch from {} to {} to save ${}/session", s.current, s.suggested,
                                                 format_cost_fixed(s.savings, 4)))},
          {"potential_savings_usd", json::Value(s.savings)},
          {"current_model", json::Value(s.current)},
          {"suggested_model", json::Value(std::string(s.suggested))},
      })));
    }
    return WsResponse{
        {ResponseKind::CostSuggestionsResult, protocol::CostSuggestionsResultData{json::Value(std::move(out))}}};
  } catch (const std::exception& e) {
    return serialize_failure("suggestions", e);
  }
}

}  // namespace corvanta::daemon::costs
