// The workspace search's speed targets:
// - content search over one large tree (the kernel sources of Debian's
//   linux-source-6.1) against ripgrep 13, single-threaded (`rg -F -j1`, aim:
//   within 1.5x) and as it runs by default, for a rare and a frequent
//   literal needle; both walk the whole tree and report every match;
// - full-text indexing rate, one by one and in batches of 1,000 (aim:
//   10,000 documents/s);
// - HybridSearch p50 and p95 over 100,000 documents (aim: p50 under 5 ms),
//   and per query class over a Zipf vocabulary: a rare word, a
//   mid-frequency word, a word in about half the documents, the ten most
//   frequent words, and two-word queries (aim: p95 under 20 ms for each);
// - a hostile gitignore line against an everyday one.
//
// The content search and ripgrep also run on a cold page cache (the
// tree's files evicted before each run), as a first search after a start
// meets a tree it has not read: what either reads beyond what it needs
// shows there.
//
// The kernel tree is unpacked once into ~/.cache/corvanta-bench; the
// ripgrep and kernel benchmarks are skipped when ripgrep or the tarball is
// missing (`make bench` installs both).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>

#include "corvanta/files/files.h"
#include "corvanta/process/command.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/testkit/temp.h"
#include "search/content_backend.h"
#include "search/engine.h"
#include "search/fulltext_backend.h"
#include "search/walker.h"

namespace {

namespace fs = std::filesystem;
using namespace corvanta;
using namespace corvanta::daemon::search;

const char* const kRare = "rcu_tasks_trace_qs_blkd";
const char* const kFrequent = "EXPORT_SYMBOL_GPL";

// The unpacked kernel tree, or empty when it cannot be had.
fs::path kernel_tree() {
  static const fs::path tree = [] {
    const fs::path tarball = "/usr/src/linux-source-6.1.tar.xz";
    std::error_code ec;
    if (!fs::exists(tarball, ec)) return fs::path();
    const fs::path cache = files::home_dir() / ".cache" / "corvanta-bench";
    const fs::path done = cache / "linux-source-6.1.unpacked";
    if (!fs::exists(done, ec)) {
      fs::create_directories(cache, ec);
      process::Command tar{"tar", {"-xf", tarball.string(), "-C", cache.string()}};
      tar.time_limit = std::chrono::minutes(20);
      if (!process::run(tar).status.success()) return fs::path();
      testkit::write_file(done, "");
    }
    return cache / "linux-source-6.1";
  }();
  return tree;
}

// Every file of `tree` out of the page cache, so that the next walk reads
// them from the disk.
void evict(const fs::path& tree) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

bool have_ripgrep() {
  static const bool found = [] {
    try {
      return process::run(process::Command{"rg", {"--version"}}).status.success();
    } catch (const std::exception&) {
      return false;
    }
  }();
  return found;
}

void ContentSearch(benchmark::State& state, const char* needle, bool cold = false) {
  const fs::path tree = kernel_tree();
  if (tree.empty()) {
    state.SkipWithError("linux-source-6.1 is not installed");
    return;
  }
  const std::vector<std::pair<std::string, std::string>> roots{{"kernel", tree.string()}};
  std::size_t matches = 0;
  walk_and_grep(roots, needle, UINT32_MAX, {});  // a warm page cache for every run
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      evict(tree);
      state.ResumeTiming();
    }
    matches = walk_and_grep(roots, needle, UINT32_MAX, {}).size();
    benchmark::DoNotOptimize(matches);
  }
  state.counters["matches"] = static_cast<double>(matches);
}

void Ripgrep(benchmark::State& state, const char* needle, bool single_thread, bool cold = false) {
  const fs::path tree = kernel_tree();
  if (tree.empty() || !have_ripgrep()) {
    state.SkipWithError("ripgrep or linux-source-6.1 is not installed");
    return;
  }
  process::Command rg{"rg", {"-F", "--no-messages", "--count-matches", "--no-filename", needle, tree.string()}};
  if (single_thread) rg.args.insert(rg.args.begin(), "-j1");
  process::run(rg);
  std::size_t matches = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      evict(tree);
      state.ResumeTiming();
    }
    const auto r = process::run(rg);
    matches = 0;
    std::size_t at = 0;
    while (at < r.out.size()) {
      const std::size_t nl = r.out.find('\n', at);
      matches += std::stoull(r.out.substr(at, nl - at));
      at = nl == std::string::npos ? r.out.size() : nl + 1;
    }
  }
  state.counters["matches"] = static_cast<double>(matches);
}

BENCHMARK_CAPTURE(ContentSearch, rare, kRare)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(Ripgrep, rare_j1, kRare, true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(Ripgrep, rare_default, kRare, false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(ContentSearch, frequent, kFrequent)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(Ripgrep, frequent_j1, kFrequent, true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(Ripgrep, frequent_default, kFrequent, false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(ContentSearch, rare_cold, kRare, true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(Ripgrep, rare_j1_cold, kRare, true, true)->Unit(benchmark::kMillisecond)->Iterations(3);

// Documents of a few sentences drawn from a vocabulary with a long tail, so
// that some words are in most documents and most words in few.
class Corpus {
 public:
  explicit Corpus(std::uint32_t seed) : rng_(seed) {
    // appended rather than "w" + text: g++ 12 warns of a false overlap there
    for (int i = 0; i < 20'000; ++i) words_.push_back(std::string("w").append(std::to_string(i)));
  }
  std::string word() {
    // Zipf-like: the square of a uniform number favours the first words
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    return words_[static_cast<std::size_t>(u * u * u * static_cast<double>(words_.size() - 1))];
  }
  SearchDocument document(std::size_t n) {
    SearchDocument d;
    d.id = "task:" + std::to_string(n);
    d.category = static_cast<SearchCategory>(n % 3 == 0 ? 0 : n % 3 == 1 ? 2 : 7);
    for (int i = 0; i < 6; ++i) d.title += word() + " ";
    for (int i = 0; i < 60; ++i) d.body += word() + " ";
    d.screen = "tasks";
    d.metadata_json = R"({"status":"Pending"})";
    d.timestamp = 1'700'000'000 + static_cast<std::int64_t>(n);
    return d;
  }

 private:
  std::mt19937 rng_;
  std::vector<std::string> words_;
};

// The 10,000 documents both indexing runs write.
std::vector<SearchDocument> indexing_documents() {
  Corpus corpus(1);
  std::vector<SearchDocument> docs;
  for (std::size_t i = 0; i < 10'000; ++i) docs.push_back(corpus.document(i));
  return docs;
}

void FullTextIndexing(benchmark::State& state) {
  testkit::TempDir dir;
  auto index = FullTextBackend::open(dir.path());
  std::vector<SearchDocument> docs = indexing_documents();
  std::size_t round = 0;
  for (auto _ : state) {
    for (auto& d : docs) {
      SearchDocument copy = d;
      copy.id += ":" + std::to_string(round);
      index->index_document(std::move(copy));
    }
    index->force_commit();
    ++round;
  }
  state.counters["documents_per_s"] =
      benchmark::Counter(static_cast<double>(docs.size() * round), benchmark::Counter::kIsRate);
}
BENCHMARK(FullTextIndexing)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same documents in batches of 1,000, each written and committed in one
// transaction (index_documents).
void FullTextIndexingBatched(benchmark::State& state) {
  testkit::TempDir dir;
  auto index = FullTextBackend::open(dir.path());
  const std::vector<SearchDocument> docs = indexing_documents();
  constexpr std::size_t kBatch = 1'000;
  std::size_t round = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < docs.size(); at += kBatch) {
      std::vector<SearchDocument> batch(docs.begin() + static_cast<std::ptrdiff_t>(at),
                                        docs.begin() + static_cast<std::ptrdiff_t>(std::min(at + kBatch, docs.size())));
      for (auto& d : batch) d.id.append(":").append(std::to_string(round));
      index->index_documents(std::move(batch));
    }
    ++round;
  }
  state.counters["documents_per_s"] =
      benchmark::Counter(static_cast<double>(docs.size() * round), benchmark::Counter::kIsRate);
}
BENCHMARK(FullTextIndexingBatched)->Unit(benchmark::kMillisecond)->Iterations(3);

void HybridSearchLatency(benchmark::State& state) {
  testkit::TempDir dir;
  auto engine = create_search_engine(dir.path(), nullptr);
  {
    Corpus corpus(2);
    for (std::size_t i = 0; i < 100'000; ++i) engine->fulltext()->index_document(corpus.document(i));
    engine->force_commit();
  }
  Corpus queries(3);
  std::vector<double> ms;
  for (auto _ : state) {
    SearchQuery q;
    q.text = queries.word() + " " + queries.word();
    q.max_results = 20;
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(engine->search(q));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
  state.counters["documents"] = 100'000;
}
BENCHMARK(HybridSearchLatency)->Unit(benchmark::kMillisecond)->Iterations(500);

// 100,000 documents drawn from a Zipf vocabulary (the r-th word's weight is
// 1/r), indexed once, and the words sorted by the share of documents that
// hold them, so that each query class has words of a known frequency.
class ZipfIndex {
 public:
  static ZipfIndex& get() {
    static ZipfIndex index;
    return index;
  }
  const SearchEngine& engine() const { return *engine_; }
  // Words whose document frequency lies in [low, high), most frequent first.
  std::vector<std::string> words(double low, double high, std::size_t at_most) const {
    std::vector<std::string> out;
    for (const auto& [df, word] : by_frequency_) {
      const double share = static_cast<double>(df) / kDocuments;
      if (share >= low && share < high && out.size() < at_most) out.push_back(word);
    }
    return out;
  }
  static constexpr std::size_t kDocuments = 100'000;

 private:
  ZipfIndex() {
    constexpr std::size_t kWords = 50'000;
    std::vector<double> weights(kWords);
    for (std::size_t r = 0; r < kWords; ++r) weights[r] = 1.0 / static_cast<double>(r + 1);
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    std::mt19937 rng(11);
    std::vector<std::uint32_t> df(kWords, 0);
    std::vector<std::uint32_t> seen_in(kWords, UINT32_MAX);
    engine_ = create_search_engine(dir_.path(), nullptr);
    for (std::size_t n = 0; n < kDocuments; ++n) {
      SearchDocument d;
      d.id = "task:" + std::to_string(n);
      d.category = static_cast<SearchCategory>(n % 3 == 0 ? 0 : n % 3 == 1 ? 2 : 7);
      auto add = [&](std::string& field, int count) {
        for (int i = 0; i < count; ++i) {
          const std::size_t w = pick(rng);
          if (seen_in[w] != n) {
            seen_in[w] = static_cast<std::uint32_t>(n);
            ++df[w];
          }
          field += "z" + std::to_string(w) + " ";
        }
      };
      add(d.title, 6);
      add(d.body, 60);
      d.screen = "tasks";
      d.metadata_json = R"({"status":"Pending"})";
      d.timestamp = 1'700'000'000 + static_cast<std::int64_t>(n);
      engine_->fulltext()->index_document(std::move(d));
    }
    engine_->force_commit();
    for (std::size_t w = 0; w < kWords; ++w) by_frequency_.emplace_back(df[w], "z" + std::to_string(w));
    std::sort(by_frequency_.begin(), by_frequency_.end(), std::greater<>());
  }
  testkit::TempDir dir_;
  std::shared_ptr<SearchEngine> engine_;
  std::vector<std::pair<std::uint32_t, std::string>> by_frequency_;
};

// p50 and p95 of HybridSearch over the query texts, taken in turn.
void QueryClass(benchmark::State& state, const std::vector<std::string>& texts) {
  const SearchEngine& engine = ZipfIndex::get().engine();
  if (texts.empty()) {
    state.SkipWithError("no words of that frequency");
    return;
  }
  std::vector<double> ms;
  std::size_t i = 0;
  std::size_t hits = 0;
  for (auto _ : state) {
    SearchQuery q;
    q.text = texts[i++ % texts.size()];
    q.max_results = 20;
    const auto start = std::chrono::steady_clock::now();
    const SearchOutcome out = engine.search(q);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    hits += out.hits.size();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
  state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(ms.size());
}

std::vector<std::string> pairs_of(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) out.push_back(a[i] + " " + b[b.size() - 1 - i]);
  return out;
}

void ZipfRare(benchmark::State& s) { QueryClass(s, ZipfIndex::get().words(0.0001, 0.001, 50)); }
void ZipfMid(benchmark::State& s) { QueryClass(s, ZipfIndex::get().words(0.01, 0.05, 50)); }
void ZipfAboutHalf(benchmark::State& s) { QueryClass(s, ZipfIndex::get().words(0.35, 0.55, 50)); }
void ZipfTop10(benchmark::State& s) { QueryClass(s, ZipfIndex::get().words(0.0, 1.1, 10)); }
void ZipfTwoMid(benchmark::State& s) {
  const auto mid = ZipfIndex::get().words(0.01, 0.05, 100);
  QueryClass(s, pairs_of(mid, mid));
}
void ZipfTwoTop(benchmark::State& s) {
  const auto top = ZipfIndex::get().words(0.0, 1.1, 10);
  QueryClass(s, pairs_of(top, top));
}
void ZipfTopAndRare(benchmark::State& s) {
  QueryClass(s, pairs_of(ZipfIndex::get().words(0.0, 1.1, 10), ZipfIndex::get().words(0.0001, 0.001, 10)));
}
BENCHMARK(ZipfRare)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(ZipfMid)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(ZipfAboutHalf)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(ZipfTop10)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(ZipfTwoMid)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(ZipfTwoTop)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(ZipfTopAndRare)->Unit(benchmark::kMillisecond)->Iterations(100);

// A gitignore line whose stars a backtracking matcher retries at every
// position, against a 60-letter name, beside an everyday line as the
// baseline: the two stay within a small factor of each other.
void IgnoreLine(benchmark::State& state, const char* glob) {
  const GlobMatcher matcher(glob);
  const std::string name(60, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(matcher.matches(name));
}
BENCHMARK_CAPTURE(IgnoreLine, everyday, "*.log");
BENCHMARK_CAPTURE(IgnoreLine, hostile, "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b");

}  // namespace
