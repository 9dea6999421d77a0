// The model price table: which row a model name picks and the cost formula.

#include <gtest/gtest.h>

#include "costs/pricing.h"

namespace corvanta::daemon::costs {
namespace {

TEST(ModelPrice, PicksTheFirstRowTheNameContainsCaseIgnored) {
  struct Case {
    std::string_view model;
    ModelPrice price;
  };
  const Case cases[] = {
      {"claude-opus-4-1", {15.0, 75.0}},  {"Claude-Opus-4", {15.0, 75.0}},  // capitals match too
      {"claude-sonnet-4-5", {3.0, 15.0}}, {"claude-3-5-HAIKU", {0.25, 1.25}},
      {"gpt-4o-mini", {2.5, 10.0}},  // gpt-4o is tested before gpt-4
      {"gpt-4-turbo", {10.0, 30.0}},      {"GPT-3.5-turbo", {0.5, 1.5}},
      {"gemini-pro-1.5", {1.25, 5.0}},    {"gemini-flash", {0.075, 0.3}},
      {"gemini-2.0-flash", {3.0, 15.0}},  // the key is a substring, not words
      {"opus-sonnet", {15.0, 75.0}},      // table order, not position in the name
      {"unknown", kFallbackModelPrice},   {"", kFallbackModelPrice},
      {"llama3", kFallbackModelPrice},
  };
  for (const auto& c : cases) EXPECT_EQ(model_price(c.model), c.price) << c.model;
}

TEST(ModelPrice, CostIsPerMillionInputPlusOutput) {
  EXPECT_DOUBLE_EQ(model_cost_usd("claude-opus-4", 1'000'000, 1'000'000), 90.0);
  EXPECT_DOUBLE_EQ(model_cost_usd("claude-sonnet-4", 2'000, 500), 0.0135);
  EXPECT_DOUBLE_EQ(model_cost_usd("whatever", 1'000'000, 0), 3.0);
  EXPECT_EQ(model_cost_usd("haiku", 0, 0), 0.0);
}

}  // namespace
}  // namespace corvanta::daemon::costs
