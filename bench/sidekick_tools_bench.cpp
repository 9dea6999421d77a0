// What the sidekick tools' text and path work costs, each against a
// baseline in the same run:
// - the result cap on 10 MB of text against copying the kept half;
// - resolve_workspace_path 20 folders deep (an existing file and one that
//   does not exist yet) against the bare real-path call;
// - html_to_text on 1 MB of markup against a UTF-8 check of the same bytes.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "corvanta/sidekick/tools/file_ops.h"
#include "corvanta/sidekick/tools/support.h"
#include "corvanta/sidekick/tools/web.h"
#include "corvanta/testkit/temp.h"
#include "corvanta/text/utf8.h"

namespace {

namespace fs = std::filesystem;
using namespace corvanta;

// Whole lines are added until the size is reached, so the text can run past 10,000,000 bytes by
// part of a line; callers use its real size. The accented letter takes two bytes and the euro sign
// three, so a cut at a byte position can fall inside a character.
std::string ten_megabytes() {
  std::string s;
  s.reserve(10'000'000);
  while (s.size() < 10'000'000) s += "line of output with caf\xc3\xa9 and \xe2\x82\xac signs\n";
  return s;
}

void BM_CapOutput10MB(benchmark::State& state) {
  const std::string text = ten_megabytes();
  for (auto _ : state) benchmark::DoNotOptimize(sidekick::tools::cap_output(text, 50'000));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CapOutput10MB);

void BM_CapOutputBaselineCopy(benchmark::State& state) {
  const std::string text = ten_megabytes();
  // The first and last 25,000 bytes together make the 50,000 given to cap_output above. The rate
  // below counts the whole text although little of it is copied, which keeps it comparable with
  // that benchmark.
  for (auto _ : state) benchmark::DoNotOptimize(text.substr(0, 25'000) + text.substr(text.size() - 25'000));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CapOutputBaselineCopy);

struct DeepTree {
  // The body uses dir and rel although they are declared further down: all members are initialised
  // before a constructor's body runs.
  DeepTree() {
    fs::path p = dir.path();
    for (int i = 0; i < 20; ++i) {
      const std::string level = fmt::format("level{}", i);
      p /= level;
      // Puts slashes between the levels but none in front, giving "level0/level1" and so on to
      // "level19". With a leading slash, joining it to the root in BM_ResolveBaselineCanonical
      // would replace the root.
      if (i) rel += '/';
      rel += level;
    }
    // An ofstream does not create folders, so they must exist before the file is opened. The
    // temporary stream closes at the end of its statement, leaving the file complete.
    fs::create_directories(p);
    std::ofstream(p / "file.txt") << "x";
  }
  testkit::TempDir dir{"sidekick-bench"};
  std::string rel;
};

void BM_ResolveWorkspacePath20Deep(benchmark::State& state) {
  DeepTree tree;
  const std::string existing = tree.rel + "/file.txt";
  // The 20 levels exist but "new" does not, so the path has a real beginning and a missing end,
  // with a ".." inside the missing part.
  const std::string missing = tree.rel + "/new/dir/../file.txt";
  for (auto _ : state) {
    benchmark::DoNotOptimize(sidekick::tools::file_ops::resolve_workspace_path(tree.dir.path(), existing));
    benchmark::DoNotOptimize(sidekick::tools::file_ops::resolve_workspace_path(tree.dir.path(), missing));
  }
}
BENCHMARK(BM_ResolveWorkspacePath20Deep);

void BM_ResolveBaselineCanonical(benchmark::State& state) {
  DeepTree tree;
  const fs::path existing = tree.dir.path() / tree.rel / "file.txt";
  for (auto _ : state) {
    // Two calls to match the two resolves per iteration above. Both take the existing file,
    // because fs::canonical throws for a path that does not exist.
    benchmark::DoNotOptimize(fs::canonical(existing));
    benchmark::DoNotOptimize(fs::canonical(existing));
  }
}
BENCHMARK(BM_ResolveBaselineCanonical);

// The repeated row mixes nested tags, an attribute, an entity, a run of spaces, a line break with
// a tab and a two-byte letter, so the converter meets all of these throughout the text.
std::string one_megabyte_of_markup() {
  std::string s;
  while (s.size() < 1'000'000)
    s += "<div class=\"row\"><p>Hello   <b>W\xc3\xb6rld</b></p>\n\t<span>&amp; more</span></div>\n";
  return s;
}

void BM_HtmlToText1MB(benchmark::State& state) {
  const std::string body = one_megabyte_of_markup();
  for (auto _ : state) benchmark::DoNotOptimize(sidekick::tools::web::html_to_text(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_HtmlToText1MB);

void BM_HtmlToTextBaselineUtf8Check(benchmark::State& state) {
  const std::string body = one_megabyte_of_markup();
  // The body is made of whole copies of a valid row, so there is no bad byte at which a check
  // could stop early.
  for (auto _ : state) benchmark::DoNotOptimize(text::is_valid_utf8(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_HtmlToTextBaselineUtf8Check);

}  // namespace
