// How an engine error reaches the front end.

#include <gtest/gtest.h>

#include "corvanta/reviewer/error.h"
#include "reviewer/commands/reviewer_commands.h"

namespace corvanta::desktop::reviewer::commands {
namespace {

using corvanta::reviewer::ReviewError;

TEST(ReviewerCommandError, FromEngineErrors) {
  struct Case {
    ReviewError error;
    const char* text;
  };
  const Case cases[] = {
      {ReviewError::rate_limited(std::chrono::seconds(60)), "GitHub error: rate limited; retry after 60s"},
      {ReviewError::github_unauthorized(), "GitHub error: unauthorized \u2014 check token scopes"},
      {ReviewError::budget_exceeded(), "reviewer error: LLM budget cap exceeded"},
      {ReviewError::invalid_input("PR octo/app#5 not found"), "reviewer error: invalid input: PR octo/app#5 not found"},
  };
  for (const Case& c : cases) EXPECT_STREQ(ReviewerCommandError::from(c.error).what(), c.text);
}

}  // namespace
}  // namespace corvanta::desktop::reviewer::commands
