// The coordinator with back ends made by the test.

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>

#include "corvanta/runtime/cancellation.h"
#include "corvanta/testkit/log_capture.h"
#include "search/coordinator.h"
#include "search/engine.h"

namespace corvanta::daemon::search {
namespace {

using namespace std::chrono_literals;

SearchHit hit(std::string id, float score, SearchCategory c = SearchCategory::task) {
  SearchHit h;
  h.id = std::move(id);
  h.score = score;
  h.category = c;
  return h;
}

// Answers fixed hits, or fails, or hangs until released; counts its calls.
class TestBackend final : public SearchBackend {
 public:
  TestBackend(std::vector<SearchCategory> cats, std::vector<SearchHit> hits)
      : cats_(std::move(cats)), hits_(std::move(hits)) {}
  std::string fail_with;
  std::shared_future<void> hang;
  mutable std::mutex mutex;
  int searches = 0;
  std::vector<std::string> indexed;

  std::vector<SearchCategory> supported_categories() const override { return cats_; }
  std::vector<SearchHit> search(const SearchQuery&, const runtime::CancellationToken&) override {
    {
      std::lock_guard l(mutex);
      ++searches;
    }
    if (hang.valid()) hang.wait();
    if (!fail_with.empty()) throw std::runtime_error(fail_with);
    return hits_;
  }
  void index_document(SearchDocument d) override {
    if (!fail_with.empty()) throw std::runtime_error(fail_with);
    std::lock_guard l(mutex);
    indexed.push_back(d.id);
  }
  void index_documents(std::vector<SearchDocument>) override {}
  void remove_document(const std::string&) override {
    if (!fail_with.empty()) throw std::runtime_error(fail_with);
  }

 private:
  std::vector<SearchCategory> cats_;
  std::vector<SearchHit> hits_;
};

struct Setup {
  std::vector<TestBackend*> raw;
  std::unique_ptr<SearchCoordinator> coordinator;
};

Setup make(std::vector<std::unique_ptr<TestBackend>> backends, std::chrono::milliseconds limit = 10s) {
  Setup s;
  std::vector<std::unique_ptr<SearchBackend>> list;
  for (auto& b : backends) {
    s.raw.push_back(b.get());
    list.push_back(std::move(b));
  }
  s.coordinator = std::make_unique<SearchCoordinator>(std::move(list), limit);
  return s;
}

SearchQuery query(std::uint32_t max = 20, std::optional<std::vector<SearchCategory>> cats = std::nullopt) {
  SearchQuery q;
  q.text = "x";
  q.max_results = max;
  q.categories = std::move(cats);
  return q;
}

TEST(SearchCoordinator, FirstIdWinsAndTheSortIsStableWithNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::unique_ptr<TestBackend>> b;
  b.push_back(std::make_unique<TestBackend>(std::vector{SearchCategory::task},
                                            std::vector{hit("a", 0.5f), hit("dup", 0.1f), hit("b", 0.5f)}));
  b.push_back(std::make_unique<TestBackend>(
      std::vector{SearchCategory::file},
      std::vector{hit("dup", 9.0f, SearchCategory::file), hit("n", nan), hit("c", 0.9f, SearchCategory::file)}));
  auto s = make(std::move(b));
  const SearchOutcome out = s.coordinator->search(query());
  std::vector<std::string> ids;
  for (const auto& h : out.hits) ids.push_back(h.id);
  // dup keeps the first back end's 0.1; NaN stays where it was found
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b", "dup", "n"}));
  EXPECT_EQ(out.total_count, 5u);
  EXPECT_EQ(out.query, "x");
  EXPECT_EQ(out.categories_found, (std::vector{SearchCategory::file, SearchCategory::task}));
}

TEST(SearchCoordinator, CategoriesChooseTheBackEndsAndTheCutKeepsTheCount) {
  std::vector<std::unique_ptr<TestBackend>> b;
  b.push_back(std::make_unique<TestBackend>(
      std::vector{SearchCategory::task, SearchCategory::chat},
      std::vector{hit("t", 0.9f), hit("c", 0.8f, SearchCategory::chat), hit("l", 0.7f, SearchCategory::changelog)}));
  b.push_back(std::make_unique<TestBackend>(std::vector{SearchCategory::symbol},
                                            std::vector{hit("s", 1.0f, SearchCategory::symbol)}));
  auto s = make(std::move(b));
  auto only_symbols = s.coordinator->search(query(20, std::vector{SearchCategory::symbol}));
  EXPECT_EQ(only_symbols.hits.size(), 1u);
  EXPECT_EQ(s.raw[0]->searches, 0);
  auto none = s.coordinator->search(query(20, std::vector<SearchCategory>{}));
  EXPECT_TRUE(none.hits.empty());
  EXPECT_EQ(none.total_count, 0u);
  EXPECT_TRUE(none.categories_found.empty());
  auto cut = s.coordinator->search(query(2));
  ASSERT_EQ(cut.hits.size(), 2u);
  EXPECT_EQ(cut.total_count, 4u);
  EXPECT_EQ(cut.categories_found, (std::vector{SearchCategory::symbol, SearchCategory::task}));
  auto all = s.coordinator->search(query(20));
  EXPECT_EQ(all.categories_found, (std::vector{SearchCategory::changelog, SearchCategory::chat, SearchCategory::symbol,
                                               SearchCategory::task}));
  EXPECT_EQ(s.coordinator->search(query(0)).total_count, 4u);
}

TEST(SearchCoordinator, FailuresAreLoggedOncePerBackEndAndAHungOneIsCut) {
  std::promise<void> release;
  std::vector<std::unique_ptr<TestBackend>> b;
  b.push_back(std::make_unique<TestBackend>(std::vector{SearchCategory::task}, std::vector{hit("ok", 1.0f)}));
  b.push_back(std::make_unique<TestBackend>(std::vector{SearchCategory::chat}, std::vector{hit("broken", 1.0f)}));
  b.push_back(std::make_unique<TestBackend>(std::vector{SearchCategory::file}, std::vector{hit("late", 1.0f)}));
  b[1]->fail_with = "service down";
  b[2]->hang = release.get_future().share();
  auto s = make(std::move(b), 300ms);
  testkit::LogCapture logs;
  const SearchOutcome out = s.coordinator->search(query());
  ASSERT_EQ(out.hits.size(), 1u);
  EXPECT_EQ(out.hits[0].id, "ok");
  EXPECT_EQ(logs.count("search::coordinator", "Search backend error: service down"), 1u);
  EXPECT_EQ(logs.count("search::coordinator", "Search backend error: no answer within 300 ms"), 1u);
  release.set_value();

  SearchDocument d;
  d.id = "doc";
  s.coordinator->index_document(d);
  EXPECT_EQ(s.raw[0]->indexed, std::vector<std::string>{"doc"});
  EXPECT_EQ(s.raw[2]->indexed, std::vector<std::string>{"doc"});
  EXPECT_EQ(logs.count("search::coordinator", "Search index_document failed: service down"), 1u);
  s.coordinator->remove_document("doc");
  EXPECT_EQ(logs.count("search::coordinator", "Search remove_document failed: service down"), 1u);
}

// Works on until the search that asked it stops waiting, then says so.
class UntilCancelledBackend final : public SearchBackend {
 public:
  std::promise<void> stopped;
  std::vector<SearchCategory> supported_categories() const override { return {SearchCategory::file}; }
  std::vector<SearchHit> search(const SearchQuery&, const runtime::CancellationToken& cancel) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, cancel.stop_token(), [] { return false; });
    stopped.set_value();
    return {hit("too late", 1.0f, SearchCategory::file)};
  }
  void index_document(SearchDocument) override {}
  void index_documents(std::vector<SearchDocument>) override {}
  void remove_document(const std::string&) override {}
};

TEST(SearchCoordinator, ABackEndCutByTheTimeLimitIsToldToStop) {
  auto backend = std::make_unique<UntilCancelledBackend>();
  std::future<void> stopped = backend->stopped.get_future();
  std::vector<std::unique_ptr<SearchBackend>> list;
  list.push_back(std::move(backend));
  const SearchCoordinator coordinator(std::move(list), 100ms);
  EXPECT_TRUE(coordinator.search(query()).hits.empty());
  // no thread is left working for a search that has answered
  EXPECT_EQ(stopped.wait_for(20s), std::future_status::ready);
}

TEST(SearchEngine, StatsWithoutAFullTextIndexAreZero) {
  auto engine = create_cloud_search_engine("http://127.0.0.1:9", "");
  const SearchStats s = engine->stats();
  EXPECT_EQ(s.indexed_documents, 0u);
  EXPECT_EQ(s.index_size_bytes, 0u);
  EXPECT_EQ(engine->fulltext(), nullptr);
}

}  // namespace
}  // namespace corvanta::daemon::search
