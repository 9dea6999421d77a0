// Index runs over small project trees written by the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <unordered_set>

#include "corvanta/testkit/program.h"
#include "corvanta/testkit/temp.h"
#include "repo_indexer/progress.h"
#include "repo_indexer/repo_index.h"

namespace corvanta::daemon::repo_indexer {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Binary mode keeps the bytes as given, which the size and hash checks and the non-UTF-8 file
// need. The temporary stream closes at the end of the statement, so the file is complete when the
// function returns.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A sorted set of the paths, so comparisons do not depend on the order in which the index holds
// its files.
std::set<std::string> keys(const RepoIndex& index) {
  std::set<std::string> out;
  for (const auto& [k, _] : index.files) out.insert(k);
  return out;
}

// Directory names are compared by case, so `Build` is walked while `build` is not. A leading dot
// alone does not exclude a directory, as `.github` shows. Files such as README.md and Makefile are
// left out of the index without an error.
TEST(IndexProject, WalksWhatItShouldAndSkipsTheRest) {
  TempDir dir;
  const fs::path root = dir.path();
  write(root / "src/main.rs", "fn main() {}\n");
  write(root / "Build/gen.py", "def gen():\n");
  write(root / ".github/scripts/ci.js", "export function ci() {\n");
  write(root / ".eslintrc.json", "{}");
  write(root / "a.test.ts", "export const x = 1;\n");
  write(root / "README.md", "# hi");
  write(root / "Makefile", "all:");
  write(root / ".gitignore", "target");
  write(root / ".bashrc", "x");
  // Valid Python on its first line, followed by bytes that are not UTF-8. The whole file must be
  // missing from files, hashes and symbols, not just the damaged part.
  write(root / "bad.py", std::string("def f():\n\xff\xfe\n"));
  for (const char* skipped : {"node_modules", "target", ".git", "venv", "dist", ".venv", "build", ".next", ".turbo",
                              ".claude", "coverage", ".corvanta", "__pycache__"})
    write(root / "deep/er" / skipped / "x.rs", "fn hidden() {}\n");
  // A neighbour of the skipped directories. Its presence shows that `deep/er` was entered and the
  // others were passed over by name.
  write(root / "deep/er/kept.go", "func Kept() {}\n");
  fs::create_directories(root / "loop");
  // If the walk followed either link, it would list the same files again under longer paths or not
  // end at all.
  fs::create_directory_symlink(root, root / "loop/up");             // a link to an ancestor
  fs::create_directory_symlink(root / "loop", root / "loop/self");  // a link to itself

  const RepoIndex index = index_project(root.string());
  const std::set<std::string> want{"src/main.rs",    "Build/gen.py", ".github/scripts/ci.js",
                                   ".eslintrc.json", "a.test.ts",    "deep/er/kept.go"};
  EXPECT_EQ(keys(index), want);
  EXPECT_EQ(index.files.at(".eslintrc.json").language, "json");
  EXPECT_EQ(index.files.at(".eslintrc.json").symbol_count, 0u);
  EXPECT_EQ(index.files.at("a.test.ts").language, "typescript");
  // `fn main() {}` is 12 bytes and the newline makes 13, so the size is counted in bytes of the
  // file as stored.
  EXPECT_EQ(index.files.at("src/main.rs").size, 13u);
  EXPECT_GT(index.files.at("src/main.rs").modified, 0u);
  EXPECT_EQ(index.file_hashes.count("bad.py"), 0u);
  for (const auto& s : index.symbols) EXPECT_NE(s.file, "bad.py");
  // With as many hashes as wanted files, the loop below checks the full set and cannot pass by
  // being short.
  EXPECT_EQ(index.file_hashes.size(), want.size());

  // the hashes are sha256sum's
  for (const auto& [path, hash] : index.file_hashes) {
    testkit::Program sum("/usr/bin/sha256sum", {(root / path).string()});
    // The output is read only after the program has ended, so the digest is complete. A hang fails
    // after 20 seconds instead of blocking the run.
    ASSERT_TRUE(sum.wait_exit(std::chrono::seconds(20)).has_value());
    // sha256sum prints 64 hexadecimal digits and then the file name; only the digits are compared.
    EXPECT_EQ(sum.output().substr(0, 64), hash) << path;
  }
}

TEST(IndexProject, RootThatIsMissingOrAFile) {
  TempDir dir;
  try {
    index_project((dir.path() / "nope").string());
    // Reached only if nothing was thrown. An index returned for a missing root must not pass
    // unnoticed.
    FAIL() << "no error";
  } catch (const IndexError& e) {
    EXPECT_EQ(std::string(e.what()), "Path does not exist: " + (dir.path() / "nope").string());
  }
  write(dir.path() / "f.rs", "fn f() {}");
  // A root that exists but is a file is no error: it gives an empty index, and the file itself is
  // not indexed.
  const auto index = index_project((dir.path() / "f.rs").string());
  EXPECT_TRUE(index.files.empty());
  EXPECT_TRUE(index.symbols.empty());
}

TEST(IndexProject, FilesAboveTenMebibytesAreSkipped) {
  TempDir dir;
  // One byte over the bound. The blanks are valid text, so size is the one thing that sets this
  // file apart from small.json.
  write(dir.path() / "big.json", std::string(kMaxIndexedFileBytes + 1, ' '));
  write(dir.path() / "small.json", " ");
  EXPECT_EQ(keys(index_project(dir.path().string())), std::set<std::string>{"small.json"});
}

// A tree over a bound is refused whole, with the bound and its setting
// named; at the bound it is indexed.
TEST(IndexProject, RefusesATreeOverItsBounds) {
  TempDir dir;
  write(dir.path() / "a.rs", "fn a() {}\n");     // 10 bytes
  write(dir.path() / "b/b.rs", "fn b() {}\n");   // 10 bytes
  write(dir.path() / "b/c/c.py", "def c():\n");  // 9 bytes
  // a file the index passes over counts as a file but not in bytes
  write(dir.path() / "huge.json", std::string(kMaxIndexedFileBytes + 1, ' '));
  struct Case {
    IndexLimits limits;
    const char* error;  // nullptr: indexed
  };
  // The three sources add up to 10 + 10 + 9 = 29 bytes and huge.json makes four files, so {4, 29}
  // sits exactly on both bounds and passes. Lowering either by one is enough for a refusal: three
  // files are too few, and so are 28 bytes.
  const Case cases[] = {
      {{4, 29}, nullptr},
      {{5, 1000}, nullptr},
      {{3, 1000}, "Repository too large to index: more than 3 files (CORVANTA_INDEX_MAX_FILES)"},
      {{1, 1000}, "Repository too large to index: more than 1 files (CORVANTA_INDEX_MAX_FILES)"},
      {{4, 28}, "Repository too large to index: more than 28 bytes of source (CORVANTA_INDEX_MAX_BYTES)"},
  };
  for (const auto& c : cases) {
    try {
      const auto index = index_project(dir.path().string(), {}, c.limits);
      // Getting here means that the tree was indexed, which is wrong for a row that names an
      // error.
      EXPECT_EQ(c.error, nullptr) << c.limits.max_files << " " << c.limits.max_bytes;
      EXPECT_EQ(index.files.size(), 3u);
    } catch (const IndexLimitError& e) {
      // Must be fatal, because the next line compares a std::string with c.error and that is
      // undefined for a null pointer.
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // the walk itself stops past the bound
  std::vector<WalkedFile> walked;
  // With a bound of 1 the walk returns two entries out of four: one past the bound is enough for a
  // caller to see that the tree is too large.
  scan_directory(dir.path(), walked, 1);
  EXPECT_EQ(walked.size(), 2u);
}

TEST(IndexProject, ImportEdgeBetweenTwoFiles) {
  TempDir dir;
  write(dir.path() / "src/model.ts", "export interface Item {}\nexport type Kind = string;\n");
  write(dir.path() / "src/app.ts",
        "import { Item, Kind as K } from './model';\nimport * as ns from 'x';\nexport function run() {\nexport const "
        "Item2 = 1;\n");
  const RepoIndex index = index_project(dir.path().string());
  ASSERT_EQ(index.edges.size(), 2u);
  for (const auto& e : index.edges) {
    EXPECT_EQ(e.from, "src/app.ts::run");
    EXPECT_EQ(e.from_file, "src/app.ts");
    EXPECT_EQ(e.to_file, "src/model.ts");
    EXPECT_EQ(e.line, 3u);
    EXPECT_EQ(e.confidence, EdgeConfidence::Direct);
  }
  // The edges follow the order of the names between the braces.
  EXPECT_EQ(index.edges[0].to, "src/model.ts::Item");
  EXPECT_EQ(index.edges[1].to, "src/model.ts::Kind");
}

TEST(IndexProject, CallEdgesAndTheirConfidence) {
  // extraction fills no calls: this drives the call step through add_edge's rules
  std::vector<SymbolEdge> edges;
  // Carried from call to call, this is what lets add_edge recognise a pair it has already taken. A
  // fresh set per call would let duplicates through.
  std::unordered_set<std::string> seen;
  add_edge(edges, seen, "a.rs::f", "a.rs", 1, "a.rs::f", EdgeConfidence::Direct);  // no self edge
  add_edge(edges, seen, "a.rs::f", "a.rs", 1, "b.rs::g", EdgeConfidence::Inferred);
  add_edge(edges, seen, "a.rs::f", "a.rs", 9, "b.rs::g", EdgeConfidence::Direct);  // the first one stays
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].line, 1u);
  EXPECT_EQ(edges[0].confidence, EdgeConfidence::Inferred);
  // The file is not passed in; it comes from the target's name, the part before `::`, so `b.rs::g`
  // gives `b.rs`.
  EXPECT_EQ(edges[0].to_file, "b.rs");
}

// Names are returned as the exporting module knows them, so `Bar as Baz` gives Bar. Namespace
// imports and imports of a bare path give no names, and a Rust path without braces comes back
// whole.
TEST(IndexProject, ImportedNames) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"{ Foo, Bar as Baz } from \"./m\"", {"Foo", "Bar"}},
      {"type { Props } from \"./p\"", {"Props"}},
      {"* as ns from \"x\"", {}},
      {"\"./styles.css\"", {}},
      {"std::collections::HashMap", {"std::collections::HashMap"}},
      // only a leading brace is removed: the second piece's word is "{"
      {"React, { useState } from \"react\"", {"React", "{"}},
      {"", {}},
  };
  for (const auto& [text, names] : cases) EXPECT_EQ(imported_names(text), names) << text;
}

TEST(RepoIndexTable, HandsOutSnapshots) {
  RepoIndexTable table;
  EXPECT_EQ(table.get("p"), nullptr);
  auto first = std::make_shared<RepoIndex>();
  first->symbols.resize(1);
  // put() replaces the entry under the same id. The index already handed out must stay as it was,
  // so a request working on it never sees a half-changed one.
  table.put("p", first);
  const auto held = table.get("p");
  table.put("p", std::make_shared<RepoIndex>());
  EXPECT_EQ(held->symbols.size(), 1u);  // a reader keeps what it took
  EXPECT_TRUE(table.get("p")->symbols.empty());
}

}  // namespace
}  // namespace corvanta::daemon::repo_indexer

namespace corvanta::daemon::repo_indexer {
namespace {

// Four a second means a gap of 250 ms. After the first admission, 249 ms is too early and one more
// millisecond is enough. The gap runs from the last admitted call: had the refusal at 249 ms
// restarted it, the call at 250 ms would be refused too. The call with 100 of 100 passes with no
// time elapsed.
TEST(ProgressThrottle, AtMostFourASecondAndAlwaysTheLast) {
  // Time moves only through advance(), so the exact boundary can be tested without sleeping.
  runtime::ManualClock clock;
  ProgressThrottle t(clock, 4);
  EXPECT_TRUE(t.admit(1, 100));
  EXPECT_FALSE(t.admit(2, 100));
  clock.advance(std::chrono::milliseconds(249));
  EXPECT_FALSE(t.admit(3, 100));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(t.admit(4, 100));
  EXPECT_FALSE(t.admit(5, 100));
  EXPECT_TRUE(t.admit(100, 100));
}

}  // namespace
}  // namespace corvanta::daemon::repo_indexer
