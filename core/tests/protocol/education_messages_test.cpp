// The education family's typed messages: education mode, the kids budget
// and parental controls; what reads, what fails with which text, and what
// the writers produce.
#include <gtest/gtest.h>

#include <limits>

#include "corvanta/protocol/education.h"
#include "corvanta/protocol/envelope.h"

#include "message_frames.h"

namespace corvanta::protocol {
namespace {

using test::outcome;
using test::round_trip;
using test::written;

TEST(EducationMessages, ReadingTable) {
  struct Case {
    const char* type;
    const char* kind;
    std::string data;
    const char* outcome;
  };
  const Case cases[] = {
      {"Request", "SetEduMode", R"({"frequency":"","enabled":true,"session_id":"s"})", "read"},
      {"Request", "SetEduMode", R"({"session_id":"s","enabled":"true","frequency":""})",
       "invalid type: string \"true\", expected a boolean"},
      {"Request", "SetEduMode", R"({"session_id":"s","enabled":true})", "missing field `frequency`"},
      {"Request", "CheckBudget", R"({"estimated_cost_usd":2})", "read"},
      {"Request", "CheckBudget", "{}", "missing field `estimated_cost_usd`"},
      {"Request", "CheckBudget", "[2]", "invalid type: sequence, expected struct variant WsRequest::CheckBudget"},
      {"Response", "BudgetCheckResult", R"({"allowed":false})", "read"},
      {"Response", "BudgetCheckResult", R"({"reason":null})", "missing field `allowed`"},
      {"Response", "KidsBudgetStatusResult",
       R"({"daily_limit_tokens":1,"used_tokens":-1,"remaining_tokens":0,"cost_usd":0})",
       "invalid value: integer `-1`, expected u64"},
      {"Response", "KidsBudgetStatusResult", R"({"daily_limit_tokens":1,"used_tokens":0,"remaining_tokens":0})",
       "missing field `cost_usd`"},
      {"Request", "GetKidsBudgetStatus", "{}", "missing field `project_id`"},
      {"Request", "UpdateChildLimits", R"({"child_id":"c"})", "read"},
      {"Request", "UpdateChildLimits", R"({"child_id":"c","daily_time_limit":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"Request", "UpdateChildLimits", R"({"child_id":"c","daily_time_limit":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {"Request", "UpdateChildLimits", R"({"daily_cost_limit":2})", "missing field `child_id`"},
      {"Request", "UpdateChildLimits", R"({"child_id":"c","child_id":"c"})", "duplicate field `child_id`"},
      {"Request", "ResetChildBudget", R"(["c"])",
       "invalid type: sequence, expected struct variant WsRequest::ResetChildBudget"},
      {"Response", "ChildBudgetReset", R"({"child_id":"c","reset_at":"t"})", "missing field `previous_spent`"},
      {"Event", "ContentFlagged", R"({"child_id":"c","content":"x"})", "missing field `severity`"},
  };
  // an error is compared without the position that follows it
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.type, c.kind, c.data).substr(0, std::string(c.outcome).size()), c.outcome)
        << c.kind << " " << c.data;
  }
}

TEST(EducationMessages, Writing) {
  EXPECT_EQ(written(WsResponse{
                {ResponseKind::BudgetCheckResult, BudgetCheckResultData{true, std::nullopt, std::nullopt}}}),
            R"({"allowed":true,"reason":null,"remaining_usd":null})");
  EXPECT_EQ(written(WsResponse{{ResponseKind::BudgetCheckResult,
                                BudgetCheckResultData{true, std::nullopt, std::numeric_limits<double>::max()}}}),
            R"({"allowed":true,"reason":null,"remaining_usd":1.7976931348623157e308})");
  EXPECT_EQ(round_trip("Request", "UpdateChildLimits", R"({"child_id":"c"})"),
            R"({"child_id":"c","daily_time_limit":null,"daily_cost_limit":null,"monthly_cost_limit":null,)"
            R"("daily_token_limit":null,"content_filter_level":null})");
  EXPECT_EQ(round_trip("Event", "KidsBudgetStatus",
                       R"({"cost_usd":0.5,"remaining_tokens":2,"used_tokens":1,"daily_limit_tokens":3})"),
            R"({"daily_limit_tokens":3,"used_tokens":1,"remaining_tokens":2,"cost_usd":0.5})");
  EXPECT_EQ(round_trip("Event", "ContentFlagged", R"({"severity":"s","content":"x","child_id":"c"})"),
            R"({"child_id":"c","content":"x","severity":"s"})");
  EXPECT_EQ(round_trip("Response", "EduModeSet", R"({"frequency":"f","enabled":false,"session_id":"s"})"),
            R"({"session_id":"s","enabled":false,"frequency":"f"})");
}

}  // namespace
}  // namespace corvanta::protocol
