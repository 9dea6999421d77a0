// The display texts of the engine's error.

#include <gtest/gtest.h>

#include "corvanta/reviewer/error.h"

namespace corvanta::reviewer {
namespace {

// Whole strings are compared, so a change to wording or punctuation fails here.
TEST(ReviewError, DisplayTexts) {
  struct Case {
    ReviewError error;
    const char* text;
  };
  // A wait of zero is still printed as "0s" instead of being left out. The size row is one byte
  // over its limit of 20 * 1024 * 1024 = 20971520, and both numbers appear in plain bytes.
  const Case cases[] = {
      {ReviewError::rate_limited(std::chrono::seconds(60)), "GitHub rate limited; retry after 60s"},
      {ReviewError::rate_limited(std::chrono::seconds(0)), "GitHub rate limited; retry after 0s"},
      {ReviewError::diff_too_large(20971521, 20971520), "diff too large: 20971521 bytes (limit 20971520)"},
      {ReviewError::github_unauthorized(), "GitHub unauthorized \u2014 check token scopes"},
      {ReviewError::invalid_input("x"), "invalid input: x"},
      {ReviewError::llm("Rate limited"), "LLM error: Rate limited"},
      {ReviewError::cancelled(), "review cancelled"},
      {ReviewError::budget_exceeded(), "LLM budget cap exceeded"},
      {ReviewError::not_implemented(), "not implemented"},
      {ReviewError::llm_timeout(), "LLM call timed out"},
      {ReviewError::repo("r"), "repo error: r"},
      {ReviewError::io("gone"), "io error: gone"},
  };
  // The text is read from the error copied into the table, so it must stay valid for as long as
  // that copy lives.
  for (const Case& c : cases) EXPECT_STREQ(c.error.what(), c.text);
}

}  // namespace
}  // namespace corvanta::reviewer
