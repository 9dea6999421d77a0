// The repository map over project trees written by the test.

#include "corvanta/context/repo_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvanta/testkit/temp.h"

namespace corvanta::context::repo_map {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> shown(const Extracted& e) {
  std::vector<std::string> out;
  for (const auto& s : e.symbols)
    out.push_back(std::string(kind_text(s.kind)) + " " + s.name + " " + std::to_string(s.line));
  return out;
}

struct Case {
  const char* content;
  std::vector<std::string> symbols;
  std::vector<std::string> imports = {};
};

TEST(RepoMapExtract, Rust) {
  const Case cases[] = {
      {"pub(crate) async fn load() {}", {"fn load 1"}},
      {"impl Loader {\n    fn a() {}\n    pub fn b() {}\n}\nfn c() {}", {"method a 2", "method b 3", "fn c 5"}},
      {"impl<T> Cache<T> {\n    fn get() {}\n", {"fn get 2"}},
      {"types.push(x);", {"type s 1"}},
      {"pub struct S;\nenum E {}\ntrait T {}\nconst MAX: u8 = 1;\ntype R = u8;",
       {"struct S 1", "enum E 2", "trait T 3", "const MAX 4", "type R 5"}},
      {"use std::io;;\nuse crate::x::{A, B};", {}, {"std::io", "crate::x::{A, B}"}},
      {"fn gr\xc3\xbc\xc3\x9f"
       "e() {}",
       {"fn gr\xc3\xbc\xc3\x9f"
        "e 1"}},
  };
  for (const auto& c : cases) {
    const auto e = extract_rust_symbols(c.content);
    EXPECT_EQ(shown(e), c.symbols) << c.content;
    EXPECT_EQ(e.imports, c.imports) << c.content;
  }
}

TEST(RepoMapExtract, Script) {
  const Case cases[] = {
      {"export default class App {\n  async render(): void {\n  if (x) {\n  // note()\n}\n  later() {",
       {"class App 1", "method render 2"}},
      {"const handler = () => {}\nconst LIMIT = 10\nexport async function go() {\nconst f = function() {}",
       {"fn handler 1", "var LIMIT 2", "fn go 3", "fn f 4"}},
      {"import { a } from 'lib';\nimport './styles.css';", {}, {"lib", "'./styles.css'"}},
      {"export interface I {}\ntype T = 1\nenum E {}\ndeclare class D {}",
       {"interface I 1", "type T 2", "enum E 3", "class D 4"}},
      {"class A {\n\tstatic readonly make<T>() {\n  value = 1;", {"class A 1", "method make 2"}},
  };
  for (const auto& c : cases) {
    const auto e = extract_script_symbols(c.content);
    EXPECT_EQ(shown(e), c.symbols) << c.content;
    EXPECT_EQ(e.imports, c.imports) << c.content;
  }
}

TEST(RepoMapExtract, Python) {
  const Case cases[] = {
      {"class Job:\n    def run(self):\ndef main():\n", {"class Job 1", "method run 2", "fn main 3"}},
      {"class Job:\n# c\n    def a(self):\nx = 1\n    def b(self):", {"class Job 1", "method a 3", "fn b 5"}},
      {"class K:\n  def two_spaces(self):\n\tasync def tab(self):", {"class K 1", "fn two_spaces 2", "method tab 3"}},
      {"import os\nfrom a import b\nimportx", {}, {"import os", "from a import b"}},
  };
  for (const auto& c : cases) {
    const auto e = extract_python_symbols(c.content);
    EXPECT_EQ(shown(e), c.symbols) << c.content;
    EXPECT_EQ(e.imports, c.imports) << c.content;
  }
}

TEST(RepoMapExtract, Go) {
  const Case cases[] = {
      {"func (s *Server) Start() error {\ntype Store interface {\ntype S struct{}\ntype N int\nconst C = 1",
       {"fn Start 1", "interface Store 2", "struct S 3", "type N 4", "const C 5"}},
      {"func (broken Start() {", {}},
      {"import \"fmt\"\nimport (\n\t\"os\"\n)", {}, {"fmt", "("}},
  };
  for (const auto& c : cases) {
    const auto e = extract_go_symbols(c.content);
    EXPECT_EQ(shown(e), c.symbols) << c.content;
    EXPECT_EQ(e.imports, c.imports) << c.content;
  }
}

TEST(RepoMapExtract, IdentifierPrefixAndKeywordName) {
  EXPECT_EQ(identifier_prefix("abc_9(x"), "abc_9");
  EXPECT_EQ(identifier_prefix("\xc3\xa9t\xc3\xa9-x"), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(identifier_prefix("<T>"), "");
  EXPECT_EQ(keyword_name("pub(crate) struct  S {", "struct"), "S");
  EXPECT_EQ(keyword_name("impl Display for Foo", "impl"), "Display");
  EXPECT_EQ(keyword_name("impl<T> Foo<T>", "impl"), std::nullopt);
  EXPECT_EQ(keyword_name("fn f()", "struct"), std::nullopt);
}

TEST(RepoMap, GoldenTextOfTheExample) {
  TempDir dir;
  write(dir.path() / "src/scorer.rs",
        "use crate::files;\n\n// Ranks files.\npub struct Scorer {\n    weight: f32,\n}\n\nimpl Scorer {\n    // one\n    // two\n"
        "    // three\n    pub fn rank_files(&self) {}\n}\n");
  write(dir.path() / "src/util.rs", "fn unrelated() {}\n");  // no term in it
  RepoMapRegistry registry;
  const auto block = build_repo_map(registry, dir.path().string(), "fix the ranking in scorer");
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->text,
            "## Relevant project files (auto-ranked by relevance)\n\n"
            "// src/scorer.rs\n"
            "  struct Scorer (line 4)\n"
            "  method rank_files (line 12)\n");
  EXPECT_EQ(block->file_count, 1u);
  EXPECT_EQ(block->symbol_count, 2u);
  EXPECT_FALSE(build_repo_map(registry, dir.path().string(), "hi ok").has_value());
  EXPECT_FALSE(build_repo_map(registry, dir.path().string(), "zebra").has_value());
}

TEST(RepoMap, TenBestFilesAndNameScores) {
  TempDir dir;
  // a name match without symbols scores 3 per term; symbols divide the score
  write(dir.path() / "parser.ts", "");
  for (int i = 0; i < 11; ++i)
    write(dir.path() / ("f" + std::to_string(i) + ".py"), "def parser_step():\ndef a():\ndef b():\ndef c():\n");
  RepoMapRegistry registry;
  const auto block = build_repo_map(registry, dir.path().string(), "Update the parser in lib.rs");
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->file_count, 10u);
  EXPECT_EQ(block->text.find("// parser.ts\n"),
            std::string("## Relevant project files (auto-ranked by relevance)\n\n").size());
}

TEST(RepoMap, UnchangedFilesAreNotReadAgain) {
  TempDir dir;
  write(dir.path() / "a.rs", "fn alpha() {}\n");
  write(dir.path() / "b.rs", "fn beta() {}\n");
  RepoMapRegistry registry;
  const auto map = registry.map_for(dir.path().string());
  ASSERT_TRUE(build_repo_map(registry, dir.path().string(), "alpha").has_value());
  EXPECT_EQ(map->file_reads(), 2u);
  ASSERT_TRUE(build_repo_map(registry, dir.path().string(), "alpha beta").has_value());
  EXPECT_EQ(map->file_reads(), 2u);

  // an edit moves the modification time: that file alone is read again
  write(dir.path() / "b.rs", "fn beta() {}\nfn gamma() {}\n");
  fs::last_write_time(dir.path() / "b.rs", fs::last_write_time(dir.path() / "b.rs") + std::chrono::seconds(5));
  const auto block = build_repo_map(registry, dir.path().string(), "gamma");
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(map->file_reads(), 3u);
  EXPECT_NE(block->text.find("  fn gamma (line 2)\n"), std::string::npos);

  // a deleted file leaves the cache
  fs::remove(dir.path() / "a.rs");
  ASSERT_TRUE(build_repo_map(registry, dir.path().string(), "beta").has_value());
  EXPECT_EQ(map->cached_files(), 1u);
}

TEST(RepoMap, WalkSkipsWhatItShouldAndEndsOnLinkCycles) {
  TempDir dir;
  const fs::path root = dir.path();
  write(root / "node_modules/x.ts", "");
  write(root / "src/node_modules.ts", "");
  write(root / "main.RS", "");
  write(root / "app.mjs", "");
  write(root / ".hidden/ok.go", "");
  write(root / "target/no.rs", "");
  write(root / "big.py", std::string(kMaxMapFileBytes + 1, '#'));
  fs::create_directory_symlink(root, root / "src/up");
  std::vector<std::string> files;
  collect_source_files(root, files);
  std::vector<std::string> rel;
  for (const auto& f : files) rel.push_back(fs::path(f).lexically_relative(root).string());
  std::sort(rel.begin(), rel.end());
  EXPECT_EQ(rel, (std::vector<std::string>{".hidden/ok.go", "big.py", "src/node_modules.ts"}));

  // the oversized file is collected but never ranked
  RepoMapRegistry registry;
  const auto map = registry.map_for(root.string());
  std::error_code error;
  std::lock_guard lock(map->mutex());
  EXPECT_FALSE(map->extract_file_symbols((root / "big.py").string(), error).has_value());
  EXPECT_TRUE(error);
}

}  // namespace
}  // namespace corvanta::context::repo_map
