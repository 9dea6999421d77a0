// The full-text index on real SQLite files in temporary folders.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <thread>

#include "corvanta/redaction/secret_values.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/testkit/temp.h"
#include "search/fulltext_backend.h"
#include "search/query.h"
#include "search/text.h"

namespace corvanta::daemon::search {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

SearchDocument doc(std::string id, std::string title, std::string body, SearchCategory c = SearchCategory::task,
                   std::optional<std::string> project = std::nullopt) {
  SearchDocument d;
  d.id = std::move(id);
  d.category = c;
  d.title = std::move(title);
  d.body = std::move(body);
  d.project_id = std::move(project);
  d.screen = "tasks";
  return d;
}

std::vector<std::string> ids(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

SearchQuery q(std::string text, std::uint32_t max = 20) {
  SearchQuery query;
  query.text = std::move(text);
  query.max_results = max;
  return query;
}

// Waits until `cond` holds or `limit` passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(FullTextIndex, WritesAreInvisibleUntilTheCommitLoopOrForceCommit) {
  testkit::TempDir dir;
  // a long interval: the first write cannot be committed behind the test's back
  auto slow = FullTextBackend::open(dir / "slow", {std::chrono::hours(1)});
  slow->index_document(doc("task:1", "Deploy pipeline", "rollout notes"));
  EXPECT_TRUE(slow->search(q("pipeline"), {}).empty());
  EXPECT_EQ(slow->document_count(), 0u);
  slow->force_commit();
  EXPECT_EQ(ids(slow->search(q("pipeline"), {})), std::vector<std::string>{"task:1"});

  auto ticking = FullTextBackend::open(dir / "ticking");
  ticking->index_document(doc("task:2", "Nightly pipeline", "x"));
  EXPECT_TRUE(eventually([&] { return ticking->search(q("nightly"), {}).size() == 1; }));
}

// A document whose texts repeat a secret value of the process is indexed
// without it, one by one and in a batch: found by its other words, and no
// file of the index (its write-ahead log included) holds the value.
TEST(FullTextIndex, AnIndexedTextKeepsNoSecretValue) {
  const std::string key = "sk-ant-api03-Index7Keeps0None3Q";
  redaction::set_secret_values({key});
  struct Cleared {
    ~Cleared() { redaction::set_secret_values({}); }
  } cleared;
  testkit::TempDir dir;
  auto index = FullTextBackend::open(dir.path());
  SearchDocument one = doc("chat:s1:3", "refused " + key, "Error: invalid x-api-key: " + key, SearchCategory::chat);
  one.metadata_json = R"({"said":")" + key + R"("})";
  index->index_document(one);
  index->index_documents({doc("task:1", "deploy", "token " + key + " in the notes")});
  index->force_commit();
  const auto hits = index->search(q("refused"), {});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].title, "refused [REDACTED]");
  EXPECT_EQ(ids(index->search(q("notes"), {})), std::vector<std::string>{"task:1"});
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(key), std::string::npos) << entry.path();
  }
}

TEST(FullTextIndex, ReindexingAnIdKeepsOneDocumentAndTheIndexSurvivesARestart) {
  testkit::TempDir dir;
  {
    auto index = FullTextBackend::open(dir.path());
    index->index_document(doc("task:1", "old title", "alpha"));
    index->force_commit();
    index->index_document(doc("task:1", "new title", "beta"));
    // until the commit, searches see the old version
    EXPECT_EQ(ids(index->search(q("alpha"), {})), std::vector<std::string>{"task:1"});
    index->index_document(doc("task:2", "other", "gamma"));
    // no commit: close() commits what is pending, as the daemon's shutdown does
  }
  auto again = FullTextBackend::open(dir.path());
  EXPECT_EQ(again->moved_aside_reason(), "");
  EXPECT_EQ(again->document_count(), 2u);
  EXPECT_TRUE(again->search(q("alpha"), {}).empty());
  const auto hits = again->search(q("beta"), {});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].title, "new title");
  again->remove_document("task:2");
  again->remove_document("never-indexed");
  again->force_commit();
  EXPECT_EQ(again->document_count(), 1u);
}

TEST(FullTextIndex, ASecondLiveWriterIsRefused) {
  testkit::TempDir dir;
  auto first = FullTextBackend::open(dir.path());
  EXPECT_THROW(FullTextBackend::open(dir.path()), IndexLockedError);
  first.reset();
  EXPECT_NO_THROW(FullTextBackend::open(dir.path()));
  EXPECT_TRUE(fs::exists(dir / "writer.lock"));
}

TEST(FullTextIndex, AWriterKilledMidWayLeavesAnIndexThatOpens) {
  testkit::TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    try {
      auto index = FullTextBackend::open(dir.path(), {10ms});
      for (int i = 0; i < 50; ++i) index->index_document(doc("task:" + std::to_string(i), "committed", "before"));
      index->force_commit();
      const char c = 'r';
      if (::write(ready[1], &c, 1) != 1) ::_exit(3);
      for (int i = 0;; ++i) index->index_document(doc("late:" + std::to_string(i % 1000), "late", "writes"));
    } catch (...) {
      ::_exit(2);
    }
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  std::this_thread::sleep_for(50ms);  // let the writer sit inside transactions and commits
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto index = FullTextBackend::open(dir.path());  // the kernel dropped the dead writer's lock
  EXPECT_EQ(index->moved_aside_reason(), "");
  EXPECT_GE(index->document_count(), 50u);
  EXPECT_EQ(index->search(q("committed", 100), {}).size(), 50u);
}

// With the check in the background open() returns once the lock is held,
// and every call waits for the check: a search or a write made at once
// meets the index as the check leaves it, kept or moved aside and made
// afresh, and a second writer is still refused at open.
TEST(FullTextIndex, ACheckInTheBackgroundIsWaitedForByEveryCall) {
  testkit::TempDir dir;
  {
    auto index = FullTextBackend::open(dir.path());
    index->index_document(doc("a", "kept", "body"));
  }
  FullTextBackend::Options later;
  later.check_in_background = true;
  {
    auto index = FullTextBackend::open(dir.path(), later);
    EXPECT_EQ(ids(index->search(q("kept"), {})), std::vector<std::string>{"a"});
    EXPECT_THROW(FullTextBackend::open(dir.path(), later), IndexLockedError);
    index->index_document(doc("b", "added", "x"));
    index->force_commit();
    EXPECT_EQ(index->document_count(), 2u);
    EXPECT_EQ(index->moved_aside_reason(), "");
  }
  {
    SQLite::Database raw((dir.path() / "index.db").string(), SQLite::OPEN_READWRITE);
    raw.exec("UPDATE meta SET value = 'another layout' WHERE key = 'fingerprint'");
  }
  auto index = FullTextBackend::open(dir.path(), later);
  EXPECT_TRUE(index->search(q("kept"), {}).empty());
  EXPECT_EQ(index->moved_aside_reason(), "fingerprint");
}

TEST(FullTextIndex, AForeignOrCorruptIndexIsMovedAsideAndMadeAfresh) {
  testkit::TempDir dir;
  {
    auto index = FullTextBackend::open(dir / "a");
    index->index_document(doc("task:1", "t", "b"));
  }
  {
    SQLite::Database raw((dir / "a" / "index.db").string(), SQLite::OPEN_READWRITE);
    raw.exec("UPDATE meta SET value = 'another layout' WHERE key = 'fingerprint'");
  }
  auto moved = FullTextBackend::open(dir / "a");
  EXPECT_EQ(moved->moved_aside_reason(), "fingerprint");
  EXPECT_EQ(moved->document_count(), 0u);
  bool kept = false;
  for (const auto& e : fs::directory_iterator(dir / "a")) {
    kept = kept || e.path().filename().string().rfind("index.db.fingerprint-", 0) == 0;
  }
  EXPECT_TRUE(kept) << "the old index is renamed, not deleted";

  fs::create_directories(dir / "b");
  testkit::write_file(dir / "b" / "index.db", std::string(8192, 'x'));
  auto fresh = FullTextBackend::open(dir / "b");
  EXPECT_EQ(fresh->moved_aside_reason(), "corrupt");
  fresh->index_document(doc("task:1", "works", "again"));
  fresh->force_commit();
  EXPECT_EQ(fresh->document_count(), 1u);
}

class FullTextQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    index_ = FullTextBackend::open(dir_.path(), {std::chrono::hours(1)});
    index_->index_document(doc("d1", "Rust compiler", "borrow checker errors", SearchCategory::chat, "proj"));
    index_->index_document(doc("d2", "Release notes", "the compiler got faster", SearchCategory::changelog));
    index_->index_document(doc("d3", "Database migration", "add an index to users", SearchCategory::task, "proj"));
    index_->index_document(doc("d4", "Frontend", "button colors and layout", SearchCategory::plan, "PROJ"));
    index_->index_document(doc("d5", "Memory leak", "valgrind shows a leak in the parser", SearchCategory::task));
    index_->index_document(doc("d6", "Parser rewrite", "hand written recursive descent", SearchCategory::plan));
    index_->index_document(doc("d7", "Test flakes", "login test fails on ci", SearchCategory::test_result));
    index_->index_document(doc("d8", "Bot run", "nightly dependency update bot", SearchCategory::bot));
    index_->index_document(doc("d9", "Chat about lunch", "pizza or pasta", SearchCategory::chat));
    index_->index_document(doc("d10", "Agent log", "agent spawned for the parser task", SearchCategory::agent));
    index_->force_commit();
  }
  std::set<std::string> found(const std::string& text, std::optional<std::vector<SearchCategory>> cats = std::nullopt,
                              std::optional<std::string> project = std::nullopt) {
    SearchQuery query = q(text);
    query.categories = std::move(cats);
    query.project_id = std::move(project);
    const auto found_ids = ids(index_->search(query, {}));
    return {found_ids.begin(), found_ids.end()};
  }
  testkit::TempDir dir_;
  std::shared_ptr<FullTextBackend> index_;
};

TEST_F(FullTextQueries, QueryLanguage) {
  using S = std::set<std::string>;
  struct Case {
    const char* text;
    S expected;
  };
  const Case cases[] = {
      {"compiler", {"d1", "d2"}},
      {"COMPILER", {"d1", "d2"}},
      {"pizza leak", {"d9", "d5"}},       // words are OR-ed
      {"\"recursive descent\"", {"d6"}},  // a phrase
      {"\"descent recursive\"", {}},      // word order matters in a phrase
      {"title:parser", {"d6"}},           // title only, not the bodies of d5 and d10
      {"body:parser", {"d5", "d10"}},
      {"+parser -leak", {"d6", "d10"}},
      {"parser AND agent", {"d10"}},
      {"pizza OR pasta", {"d9"}},
      {"parser NOT rewrite", {"d5", "d10"}},
      {"category:plan parser", {"d6"}},  // exact fields filter
      {"(leak OR button) AND -frontend", {"d5"}},
      {"hand-written", {"d6"}},  // split by the tokenizer into a phrase
      {"!!!", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.text), c.expected) << c.text;
}

TEST_F(FullTextQueries, RefusedQueriesFailTheSearch) {
  for (const char* text : {"nosuchfield:x", "-parser", "NOT parser -leak", "\"open phrase", "(parser", "timestamp:abc"}) {
    EXPECT_THROW(index_->search(q(text), {}), QueryError) << text;
  }
}

TEST_F(FullTextQueries, CategoriesProjectsAndLimits) {
  EXPECT_EQ(found("parser", std::vector{SearchCategory::plan}), (std::set<std::string>{"d6"}));
  EXPECT_TRUE(found("parser", std::vector<SearchCategory>{}).empty());
  EXPECT_EQ(found("compiler OR migration OR frontend", std::nullopt, "proj"), (std::set<std::string>{"d1", "d3"}));
  EXPECT_EQ(found("frontend", std::nullopt, "PROJ"), (std::set<std::string>{"d4"}));  // case matters
  EXPECT_TRUE(index_->search(q("parser", 0), {}).empty());
  EXPECT_EQ(index_->search(q("parser", 1), {}).size(), 1u);
}

TEST_F(FullTextQueries, ATitleHitRanksAboveABodyHit) {
  const auto hits = index_->search(q("parser"), {});
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].id, "d6");
  EXPECT_GT(hits[0].score, hits[1].score);
  EXPECT_GT(hits[1].score, 0.0f);
}

TEST(FullTextHits, StoredFieldsBecomeTheHit) {
  testkit::TempDir dir;
  auto index = FullTextBackend::open(dir.path());
  SearchDocument a = doc("chat:s:1", "Session", "hello world", SearchCategory::chat);
  a.entity_id = "s";
  a.sub_id = "1";
  a.screen = "chat";
  a.metadata_json = R"({"sender":"user"})";
  a.timestamp = 1714564800;
  SearchDocument b = doc("x", "Broken", "hello there");
  b.entity_id = "";
  b.metadata_json = "not json";
  b.timestamp = -5;
  index->index_document(a);
  index->index_document(b);
  index->force_commit();
  auto hits = index->search(q("hello"), {});
  ASSERT_EQ(hits.size(), 2u);
  std::sort(hits.begin(), hits.end(), [](const auto& l, const auto& r) { return l.id < r.id; });
  EXPECT_EQ(hits[0].category, SearchCategory::chat);
  EXPECT_EQ(hits[0].deep_link.screen, "chat");
  EXPECT_EQ(hits[0].deep_link.entity_id, "s");
  EXPECT_EQ(hits[0].deep_link.sub_id, "1");
  ASSERT_TRUE(hits[0].metadata.is_object());
  EXPECT_EQ(hits[0].timestamp, "2024-05-01T12:00:00+00:00");
  EXPECT_EQ(hits[1].deep_link.entity_id, std::nullopt);
  // written right after a's, with no sub id: none of a's stays with it
  EXPECT_EQ(hits[1].deep_link.sub_id, std::nullopt);
  EXPECT_TRUE(hits[1].metadata.is_null());
  EXPECT_EQ(hits[1].timestamp, std::nullopt);
}

TEST(SearchText, Snippets) {
  const std::string long_body = std::string(500, 'a') + "needle" + std::string(500, 'b');
  const std::string early = std::string(10, 'a') + "needle" + std::string(500, 'b');
  std::string words;
  for (int i = 0; i < 60; ++i)
    words += i == 30 ? "needle " : (i == 21 ? "forty " : (i == 38 ? "fiftyfifty " : "word" + std::to_string(i) + " "));
  struct Case {
    std::string body, query, expected;
  };
  const Case cases[] = {
      {"short body without it", "zzz", "short body without it"},
      {long_body, "needle", "..." + long_body.substr(440, 121) + "..."},
      {early, "needle", early.substr(0, 121) + "..."},
      {early, "NEEDLE", early.substr(0, 121) + "..."},
      {long_body, "zzz needle", "..." + long_body.substr(440, 121) + "..."},
      {"", "x", ""},
      // a cut inside a character keeps the whole character
      {std::string(119, 'a') + "\xC3\xA9" + std::string(50, 'b'), "zzz", std::string(119, 'a') + "\xC3\xA9..."},
      // words are kept whole at both ends of a cut context
      // ("...rty word22 ... word37 fifty..." before)
      {words, "needle",
       "..." + words.substr(words.find("word22"), words.find(" fiftyfifty") - words.find("word22")) + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(make_snippet(c.body, c.query), c.expected) << c.query;
}

TEST(SearchText, Tokenizer) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const std::string long_word(40, 'x');
  const Case cases[] = {
      {"Hello, World!", {"hello", "world"}},
      {"foo-bar_baz 42x", {"foo", "bar", "baz", "42x"}},
      {"Straße ÉCOLE", {"straße", "école"}},
      {"İstanbul", {"i̇stanbul"}},  // full lower-casing: İ becomes i and a combining dot
      {"日本語 テキスト", {"日本語", "テキスト"}},
      {long_word + " short " + std::string(39, 'y'), {"short", std::string(39, 'y')}},
      {"bad\xff"
       "bytes",
       {"bad", "bytes"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    tokenize(c.text, [&](std::string_view t, std::size_t, std::size_t) {
      got.emplace_back(t);
      return true;
    });
    EXPECT_EQ(got, c.tokens) << c.text;
  }
}

}  // namespace
}  // namespace corvanta::daemon::search

namespace corvanta::daemon::search {
namespace {

// The best k hits are the first k of the whole ranked list, scores and
// order alike, for frequent and rare words, pairs, ties (identical
// documents), filters, and every k: skipping rows that cannot make the cut
// must never change what makes it.
TEST(FullTextRanking, TheBestFewAreTheHeadOfTheFullRanking) {
  testkit::TempDir dir;
  auto index = FullTextBackend::open(dir.path());
  std::mt19937 rng(5);
  const std::vector<std::string> words{"alpha", "beta", "gamma", "delta", "omega", "sigma", "kappa", "rho"};
  auto word = [&] {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return words[static_cast<std::size_t>(u * u * static_cast<double>(words.size()))];
  };
  for (int n = 0; n < 600; ++n) {
    std::string title, body;
    for (int i = 0; i < 1 + n % 4; ++i) title += word() + " ";
    for (int i = 0; i < 3 + n % 17; ++i) body += word() + " ";
    const SearchCategory c = n % 2 ? SearchCategory::task : SearchCategory::chat;
    index->index_document(doc("d" + std::to_string(n), title, body, c));
    // every tenth document twice over: equal scores, ordered by age
    if (n % 10 == 0) index->index_document(doc("twin" + std::to_string(n), title, body, c));
  }
  index->force_commit();
  for (const char* text : {"alpha", "rho", "gamma delta", "alpha beta", "omega OR kappa", "\"alpha beta\""}) {
    for (const bool filtered : {false, true}) {
      SearchQuery all = q(text, 10'000);
      if (filtered) all.categories = std::vector{SearchCategory::task};
      const auto full = index->search(all, {});
      ASSERT_FALSE(full.empty()) << text;
      for (const std::uint32_t k : {1u, 2u, 5u, 20u, 77u}) {
        SearchQuery few = all;
        few.max_results = k;
        const auto best = index->search(few, {});
        ASSERT_EQ(best.size(), std::min<std::size_t>(k, full.size())) << text << " " << k;
        for (std::size_t i = 0; i < best.size(); ++i) {
          EXPECT_EQ(best[i].id, full[i].id) << text << " k=" << k << " at " << i;
          EXPECT_EQ(best[i].score, full[i].score) << text << " k=" << k << " at " << i;
        }
      }
    }
  }
}

// Plain words are ranked from FTS5's rows outside SQL, with each row's
// lengths read by itself or from those kept for a commit: the hits, their
// scores and their order are those of the ranking in SQL (an index opened
// with the shortcut off, fed the same documents), across ties (twins),
// limits around the number of matches, category filters (one category
// rare, one absent), two and three words, a word given twice, a phrase,
// title-only words, replaced and removed documents, a later commit, and
// rowid ranges gathered and scored by helpers beside the searching thread.
TEST(FullTextRanking, PlainWordsRankedDirectlyAreTheRankingInSql) {
  testkit::TempDir direct_dir;
  testkit::TempDir sql_dir;
  FullTextBackend::Options sql_only;
  sql_only.rank_plain_queries_directly = false;
  testkit::TempDir kept_dir;
  FullTextBackend::Options all_kept;
  all_kept.rows_read_one_by_one = 0;
  // every query's rowid ranges gathered and scored with helpers, ties
  // across their borders
  testkit::TempDir ranged_dir;
  FullTextBackend::Options always_helped;
  always_helped.rows_walked_alone = 0;
  always_helped.rows_read_one_by_one = 0;
  auto direct = FullTextBackend::open(direct_dir.path());
  auto kept = FullTextBackend::open(kept_dir.path(), all_kept);
  auto ranged = FullTextBackend::open(ranged_dir.path(), always_helped);
  auto in_sql = FullTextBackend::open(sql_dir.path(), sql_only);
  std::mt19937 rng(9);
  const std::vector<std::string> words{"alpha", "beta", "gamma", "delta", "omega", "sigma", "kappa", "rho"};
  auto word = [&] {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return words[static_cast<std::size_t>(u * u * static_cast<double>(words.size()))];
  };
  for (int n = 0; n < 500; ++n) {
    std::string title = n % 50 == 0 ? "zeta " : "";
    std::string body;
    for (int i = 0; i < 1 + n % 4; ++i) title += word() + " ";
    for (int i = 0; i < 2 + n % 23; ++i) body += word() + " ";
    const SearchCategory c = n % 41 == 0 ? SearchCategory::bot : n % 2 ? SearchCategory::task : SearchCategory::chat;
    std::vector<SearchDocument> docs{doc("d" + std::to_string(n), title, body, c)};
    // twins score alike and are ordered by age
    if (n % 7 == 0) docs.push_back(doc("twin" + std::to_string(n), title, body, c));
    for (auto& index : {direct, kept, ranged, in_sql}) {
      for (const auto& d : docs) index->index_document(d);
      // replaced and removed documents leave gaps among the rows
      if (n % 13 == 0) index->index_document(doc("d" + std::to_string(n / 2), body, title, c));
      if (n % 17 == 0) index->remove_document("d" + std::to_string(n / 3));
    }
  }
  direct->force_commit();
  kept->force_commit();
  ranged->force_commit();
  in_sql->force_commit();

  const std::optional<std::vector<SearchCategory>> filters[] = {
      std::nullopt, std::vector{SearchCategory::task}, std::vector{SearchCategory::bot},
      std::vector{SearchCategory::chat, SearchCategory::bot}, std::vector{SearchCategory::plan}};
  auto compare = [&](const char* when) {
    for (const char* text : {"alpha", "rho", "zeta", "gamma delta", "alpha rho", "omega OR kappa", "beta beta",
                             "sigma kappa rho", "alpha-beta", "zeta nosuchword", "nosuchword"}) {
      for (const auto& categories : filters) {
        SearchQuery all = q(text, 100'000);
        all.categories = categories;
        const std::size_t matches = in_sql->search(all, {}).size();
        for (const std::size_t k : {std::size_t{1}, std::size_t{2}, std::size_t{10}, matches - 1, matches, matches + 1}) {
          if (k == 0 || k > 100'000) continue;
          SearchQuery few = all;
          few.max_results = static_cast<std::uint32_t>(k);
          const auto expected = in_sql->search(few, {});
          for (const auto& index : {direct, kept, ranged}) {
            const auto got = index->search(few, {});
            ASSERT_EQ(ids(got), ids(expected)) << when << ": " << text << " k=" << k;
            for (std::size_t i = 0; i < got.size(); ++i) {
              EXPECT_EQ(got[i].score, expected[i].score) << text << " k=" << k << " at " << i;
              EXPECT_EQ(got[i].snippet, expected[i].snippet) << text << " k=" << k << " at " << i;
              EXPECT_EQ(got[i].category, expected[i].category) << text << " k=" << k << " at " << i;
            }
          }
        }
      }
    }
  };
  compare("first");
  // what a later commit changes is seen by the next search
  for (auto& index : {direct, kept, ranged, in_sql}) {
    index->index_document(doc("d3", "alpha alpha alpha", "rho", SearchCategory::bot));
    index->remove_document("d5");
    index->index_document(doc("late", "zeta rho", "alpha beta", SearchCategory::task));
    index->force_commit();
  }
  compare("after a commit");
}

}  // namespace
}  // namespace corvanta::daemon::search
