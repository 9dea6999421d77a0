// The symbol back end over snapshots made by the test.

#include <gtest/gtest.h>

#include "corvanta/runtime/cancellation.h"
#include "search/symbol_backend.h"

namespace corvanta::daemon::search {
namespace {

// One symbol that owns its text. TestSymbols keeps these for its whole life and builds a fresh
// SymbolRef from one at each step of a walk, so the strings behind the walk outlast every
// callback.
struct Owned {
  std::string name, kind, file;
  std::uint32_t line;
  std::string signature;
  std::optional<std::string> parent;
};

class TestSymbols final : public ProjectSymbols {
 public:
  explicit TestSymbols(std::vector<Owned> s) : symbols_(std::move(s)) {}
  // Walks in the order given to the constructor, which is what decides the kept matches when a
  // query has a limit. A false from the callback ends the walk at once.
  void for_each(const std::function<bool(const SymbolRef&)>& fn) const override {
    for (const auto& s : symbols_) {
      SymbolRef r{s.name, s.kind, s.file, s.line, s.signature, std::nullopt};
      // Without a parent the field stays nullopt, and the hit's metadata then carries "parent" as
      // null instead of lacking the key.
      if (s.parent) r.parent = *s.parent;
      if (!fn(r)) return;
    }
  }

 private:
  std::vector<Owned> symbols_;
};

class TestTable final : public SymbolSource {
 public:
  std::vector<std::pair<std::string, std::shared_ptr<const ProjectSymbols>>> entries;
  std::vector<std::pair<std::string, std::shared_ptr<const ProjectSymbols>>> snapshot() const override {
    return entries;
  }
};

// The default limit of 20 is above the six symbols in the table, so it cuts nothing unless a test
// passes a smaller one.
SearchQuery q(std::string text, std::uint32_t max = 20, std::optional<std::string> project = std::nullopt) {
  return SearchQuery{std::move(text), std::nullopt, std::move(project), max};
}

TEST(SymbolBackend, ScoresOrderAndLimits) {
  auto table = std::make_shared<TestTable>();
  table->entries.emplace_back("p1", std::make_shared<TestSymbols>(std::vector<Owned>{
                                        {"do_parse", "Function", "a.rs", 1, "fn do_parse()", std::nullopt},
                                        {"parse", "Function", "a.rs", 2, "fn parse()", std::nullopt},
                                        {"parse_args", "Method", "b.rs", 3, "fn parse_args(&self)", "Cli"},
                                        {"Parse", "Trait", "c.rs", 4, "trait Parse", std::nullopt},
                                        {"other", "Struct", "c.rs", 5, "struct Other", std::nullopt},
                                    }));
  table->entries.emplace_back("p2", std::make_shared<TestSymbols>(std::vector<Owned>{
                                        {"parse", "Function", "z.rs", 9, "fn parse()", std::nullopt},
                                    }));
  SymbolBackend backend(table);
  const auto hits = backend.search(q("parse"), {});
  std::vector<std::string> ids;
  for (const auto& h : hits) ids.push_back(h.id);
  // Higher scores come first, and equal ones keep the order of the walk: p1 before p2, then the
  // position in the list. "Parse" ranks among the exact matches, so case does not count. The id is
  // built from project, file and line.
  EXPECT_EQ(ids, (std::vector<std::string>{"sym:p1:a.rs:2", "sym:p1:c.rs:4", "sym:p2:z.rs:9", "sym:p1:b.rs:3",
                                           "sym:p1:a.rs:1"}));
  EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
  // A name that starts with the text gets 0.7, one that only contains it, such as do_parse, gets
  // 0.4.
  EXPECT_FLOAT_EQ(hits[3].score, 0.7f);
  EXPECT_FLOAT_EQ(hits[4].score, 0.4f);
  // The title shows the kind in lower case, while the metadata keeps it as "Function".
  EXPECT_EQ(hits[3].title, "parse_args (method)");
  EXPECT_EQ(hits[3].snippet, "fn parse_args(&self)");
  EXPECT_EQ(hits[3].deep_link.entity_id, "b.rs");
  EXPECT_EQ(hits[3].deep_link.sub_id, "3");
  EXPECT_EQ(hits[3].metadata.find("parent")->as_string(), "Cli");
  EXPECT_TRUE(hits[0].metadata.find("parent")->is_null());
  EXPECT_EQ(hits[0].metadata.find("kind")->as_string(), "Function");

  // the first two matches in index order are kept, then sorted
  const auto two = backend.search(q("parse", 2), {});
  // The walk meets do_parse and parse first, so with a limit of 2 "Parse" is left out although it
  // would outrank do_parse.
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].id, "sym:p1:a.rs:2");
  EXPECT_EQ(two[1].id, "sym:p1:a.rs:1");
  EXPECT_EQ(backend.search(q("parse", 20, "p2"), {}).size(), 1u);
  EXPECT_TRUE(backend.search(q("parse", 20, "none"), {}).empty());
  EXPECT_TRUE(backend.search(q("parse", 0), {}).empty());
  // Empty text matches every symbol: five in p1 and one in p2.
  EXPECT_EQ(backend.search(q(""), {}).size(), 6u);
  EXPECT_TRUE(SymbolBackend(nullptr).search(q("parse"), {}).empty());
}

}  // namespace
}  // namespace corvanta::daemon::search
