// The terms a chat text is ranked by.

#include "corvanta/agent/harness/query_terms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanta::agent::harness {
namespace {

using Terms = std::vector<std::string>;

struct Case {
  const char* text;
  Terms terms;
};

TEST(QueryTerms, SplitsKeepsLongRunsAndLowerCases) {
  const Case cases[] = {
      {"Please fix the parse_config() call in src/main.rs.",
       {"please", "fix", "the", "parse_config", "call", "src", "main"}},
      {"Update the parser in lib.rs", {"update", "the", "parser", "lib"}},
      {"hi ok", {}},
      {"", {}},
      {"-- ./ !? ...", {}},
      // a 3-byte letter alone is a term, a 2-byte one is not
      {"\xe4\xb8\xad \xc3\xa9", {"\xe4\xb8\xad"}},
      // digits are word characters: a2 (2 bytes) is dropped, word2 kept whole
      {"a2 word2 42 123", {"word2", "123"}},
      // full Unicode lower-casing, also outside ASCII
      {"GR\xc3\x9c\xc3\x9f"
       "E \xc3\x84PFEL",
       {"gr\xc3\xbc\xc3\x9f"
        "e",
        "\xc3\xa4pfel"}},
      // repeats stay
      {"tab tab-tab", {"tab", "tab", "tab"}},
      // a byte that is no UTF-8 separates
      {"abc\xff"
       "def",
       {"abc", "def"}},
  };
  for (const auto& c : cases) EXPECT_EQ(query_terms(c.text), c.terms) << c.text;
}

TEST(QueryTerms, IsLazy) {
  QueryTerms terms("first second");
  EXPECT_EQ(terms.next(), "first");
  EXPECT_EQ(terms.next(), "second");
  EXPECT_EQ(terms.next(), std::nullopt);
  EXPECT_EQ(terms.next(), std::nullopt);
}

}  // namespace
}  // namespace corvanta::agent::harness
