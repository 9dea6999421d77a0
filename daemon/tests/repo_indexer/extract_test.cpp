// The fixed patterns and the per-language extraction built on them, replayed
// on the declarations that decide their edge cases.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "repo_indexer/regex_patterns.h"
#include "repo_indexer/symbols.h"

namespace corvanta::daemon::repo_indexer {
namespace {

using P = Pattern;

// One pattern against one subject: no match (nullopt), or the wanted group's
// text ("" for an absent group).
struct PatternCase {
  P pattern;
  const char* subject;
  std::optional<std::string> group;
  // Rows that leave this out compare group 1. Rows whose telling text sits in another group name
  // it: RUST_IMPL rows read group 2, and GO_FUNC rows read 5 for a parenthesised result list and 6
  // for a single result.
  std::size_t index = 1;
};

// The table pins what the extraction tests further down rest on. For `impl fmt::Display for Foo {`
// group 2 stops at the `::`, so the capture is `fmt`, and that same word appears as the parent of
// a method in the Rust extraction cases. For `func New() *Server {` the pattern matches but group
// 6 is absent and reads as "", while `func F() map[string]int {` yields just `map`.
TEST(RegexPatterns, EdgeCases) {
  const PatternCase cases[] = {
      {P::RUST_IMPL, "impl fmt::Display for Foo {", "fmt", 2},
      {P::RUST_IMPL, "impl<T> From<T> for Wrapper<T> {", "From", 2},
      {P::RUST_IMPL, "impl Parser {", "Parser", 2},
      {P::RUST_FN, "pub const fn new() -> Self {", std::nullopt},
      {P::RUST_FN, "unsafe fn f() {", std::nullopt},
      {P::RUST_FN, "fn f(", std::nullopt},
      {P::RUST_FN, "fn f<T>(x: T) -> T where T: Clone {", "T", 4},
      {P::RUST_FN,
       "fn gr\xc3\xbc\xc3\x9f"
       "e() {",
       "gr\xc3\xbc\xc3\x9f"
       "e",
       1},
      // a combining mark is a word character
      {P::RUST_FN, "fn cafe\xcc\x81() {", "cafe\xcc\x81", 1},
      {P::RUST_USE, "pub use a::b;", std::nullopt},
      {P::RUST_USE, "use std::{\n  io,\n};", std::nullopt},
      {P::RUST_USE, "  use crate::model::{Item, Kind};", "crate::model::{Item, Kind}"},
      {P::TS_CLASS, "export default class Foo {", std::nullopt},
      {P::TS_FUNCTION, "export default function f() {", std::nullopt},
      {P::TS_FUNCTION_HEAD, "export default function f() {", std::nullopt},
      {P::TS_FUNCTION, "function* gen() {", std::nullopt},
      {P::TS_FUNCTION_HEAD, "function* gen() {", "gen"},
      {P::TS_ARROW, "export const f = async (a, b) => {", "f"},
      {P::TS_ARROW, "const g = x => x", "g"},
      {P::TS_ARROW, "const h = a.map(y => y)", std::nullopt},
      {P::TS_METHOD, "load(id) {", std::nullopt},
      {P::TS_METHOD, "  get value(): number {", std::nullopt},
      {P::TS_IMPORT, "import React, { useState } from 'react';", "react", 2},
      {P::GO_FUNC, "func New() *Server {", "", 6},
      {P::GO_FUNC, "func F() map[string]int {", "map", 6},
      {P::GO_FUNC, "func (s *Stack[T]) Push(v T) {", std::nullopt},
      {P::GO_FUNC, "func (T) M() {", std::nullopt},
      {P::GO_FUNC, "func (s *Server) Start(ctx context.Context) (int, error) {", "int, error", 5},
      {P::GO_IMPORT, "import f \"fmt\"", std::nullopt},
      {P::GO_IMPORT, "import _ \"embed\"", std::nullopt},
      {P::GO_IMPORT, "import \"fmt\"", "fmt"},
      {P::GO_IMPORT_BLOCK, "// import (\"x\")", "\"x\""},
      // \b needs a word character on one side only: structs is not struct
      {P::GO_TYPE_STRUCT, "type A struct{", "A"},
      {P::GO_TYPE_STRUCT, "type A structs", std::nullopt},
      // Unicode white space separates (U+3000), U+180E does not
      {P::GO_CONST, "const\xe3\x80\x80Max = 1", "Max"},
      {P::GO_CONST, "const\xe1\xa0\x8eMax = 1", std::nullopt},
      {P::PY_FROM_IMPORT, "from . import x", "."},
  };
  // Each row prints its pattern text and subject on failure, because the shared assertion lines
  // alone would not tell which row broke.
  for (const auto& c : cases) {
    const auto m = find(c.pattern, c.subject);
    // nullopt means the pattern must not match at all. That differs from a wanted "", where the
    // match must exist and only the group is empty.
    if (!c.group) {
      EXPECT_FALSE(m.has_value()) << pattern_text(c.pattern) << " on " << c.subject;
      continue;
    }
    // Fatal on purpose: the next line dereferences the optional, which is undefined when there is
    // no match.
    ASSERT_TRUE(m.has_value()) << pattern_text(c.pattern) << " on " << c.subject;
    EXPECT_EQ((*m)[c.index], *c.group) << pattern_text(c.pattern) << " on " << c.subject;
  }
}

// The start of a declaration followed by a long run of blanks makes a
// backtracking pattern try every split of the run ("fn a() -> x" and
// 300,000 spaces took minutes in RUST_FN). Every pattern meets every such
// line: each match ends, found or given up at the limit and counted.
TEST(RegexPatterns, LongBlankRunsEndAtTheMatchLimit) {
  // The run has to be long enough to reach the match limit. Further down, the same shape with 50
  // blanks still matches and adds nothing to the counter.
  const std::string blanks(300'000, ' ');
  // Each head breaks off where a pattern could still want more text, so the blanks land in the
  // middle of a possible match. A new pattern that allows optional white space late in a
  // declaration needs a head here that reaches that point.
  const char* heads[] = {"fn a() -> x",
                         "pub fn a<T>(b: T) -> x",
                         "use a",
                         "const A: x",
                         "type A = x",
                         "import x",
                         "export function f(a): x",
                         "export const a: x",
                         "const a = (b)",
                         "  m(a): x",
                         "def f(a) -> x",
                         "class A(",
                         "from a import",
                         "import (",
                         "func (s *S) F(a) (x",
                         "const a int",
                         "\"a"};
  // The counter is read before and after and only the difference is tested, so hits counted by
  // earlier tests in the same process do no harm.
  const std::uint64_t before = match_limit_hits();
  // The cast relies on the Pattern values running from 0 to kPatternCount - 1 without gaps.
  // Results are dropped because a head may or may not match a given pattern; what matters is that
  // each call returns.
  for (std::size_t i = 0; i < kPatternCount; ++i)
    for (const char* head : heads) (void)find(static_cast<P>(i), head + blanks);
  // At least one of the pairs must have hit the limit, otherwise the loop above would have
  // exercised nothing of interest.
  EXPECT_GT(match_limit_hits(), before);

  // A fresh baseline, since the loop raised the counter by an amount the test does not fix.
  const std::uint64_t hits = match_limit_hits();
  // Giving up looks like no match to the caller, and one abandoned call adds exactly one to the
  // counter.
  EXPECT_FALSE(find(P::RUST_FN, "fn a() -> x" + blanks));
  EXPECT_EQ(match_limit_hits(), hits + 1);
  // a short line of the same shape still matches
  EXPECT_TRUE(find(P::RUST_FN, "fn a() -> x" + std::string(50, ' ') + "{"));
  // The successful short match must leave the counter where it was, so the count stands for
  // abandoned matches and not for calls.
  EXPECT_EQ(match_limit_hits(), hits + 1);
}

// The first half runs each pattern once on a trivial subject, where only a throw counts as
// failure. The second half has eight threads use one pattern at the same time, which would show
// lost or wrong matches if concurrent calls disturbed each other.
TEST(RegexPatterns, EveryPatternCompilesAndIsSharedAcrossThreads) {
  for (std::size_t i = 0; i < kPatternCount; ++i) EXPECT_NO_THROW(find(static_cast<P>(i), "x")) << i;
  std::vector<std::thread> threads;
  // Atomic because all eight threads increment it; with a plain int the total could fall short for
  // reasons unrelated to the patterns.
  std::atomic<int> found{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // The subject matches each time, so 8 threads with 200 rounds each must give 1600. One
      // missed match makes the final count differ.
      for (int i = 0; i < 200; ++i)
        if (find(P::RUST_STRUCT, "pub struct S;")) ++found;
    });
  // Joining comes before the load, so the total is final, and before the locals captured by
  // reference go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 1600);
}

// One record as "Kind name line signature [parent]".
std::string show(const IndexedSymbol& s) {
  std::string out = std::string(kind_display(s.kind)) + " " + s.name + " " + std::to_string(s.line) + " " + s.signature;
  // The bracketed part appears only when a parent is set, so a method and a free function of the
  // same name give different text.
  if (s.parent) out += " [" + *s.parent + "]";
  return out;
}

// Keeps the order of the input, so comparing against a wanted list also checks the order in which
// symbols were extracted.
std::vector<std::string> shown(const std::vector<IndexedSymbol>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(show(s));
  return out;
}

// One source text and the full list of records it must give, as written by show(). An empty list
// means that nothing may be extracted.
struct ExtractCase {
  const char* language;
  const char* content;
  std::vector<std::string> records;
};

TEST(ExtractSymbols, Rust) {
  const ExtractCase cases[] = {
      {"rust",
       "impl Parser {\n    fn new() -> Self {\n    pub fn parse(&mut self, input: &str) -> Result<Ast, Error> {\n}\nfn "
       "free() {\n",
       {"Method new 2 fn new() -> Self [Parser]",
        "Method parse 3 fn parse(&mut self, input: &str) -> Result<Ast, Error> [Parser]", "Function free 5 fn free()"}},
      {"rust",
       "fn apply<T: Clone>(x: T) where T: Send {\npub(crate) async fn run() {",
       {"Function apply 1 fn apply<T: Clone>(x: T)", "Function run 2 fn run()"}},
      {"rust", "impl fmt::Display for Foo {\n    fn fmt(&self) {\n", {"Method fmt 2 fn fmt(&self) [fmt]"}},
      {"rust",
       "pub const fn new() -> Self {\npub const MAX: usize = 10;\ntype Result<T> = std::result::Result<T, Error>;",
       {"Constant MAX 2 const MAX: usize", "Type Result 3 type Result = std::result::Result<T, Error>"}},
      {"rust",
       "pub struct S;\nenum E {}\npub trait T {}\nmod m;\nfn gr\xc3\xbc\xc3\x9f"
       "e() {}",
       {"Struct S 1 struct S", "Enum E 2 enum E", "Trait T 3 trait T", "Module m 4 mod m",
        "Function gr\xc3\xbc\xc3\x9f"
        "e 5 fn gr\xc3\xbc\xc3\x9f"
        "e()"}},
      // an impl whose closing brace is indented stays open (kept as specified)
      {"rust", "mod a {\n  impl X {\n  }\n}\nfn after() {\n", {"Module a 1 mod a", "Function after 5 fn after()"}},
      {"rust", "mod a {\n  impl X {\n  }\nfn inside() {\n", {"Module a 1 mod a", "Method inside 4 fn inside() [X]"}},
      {"Rust", "fn f() {}", {}},
      {"java", "class A {}", {}},
      {"", "fn f() {}", {}},
      {"rust", "", {}},
      {"rust", "\n\n\n", {}},
  };
  // The path stays the same even for the java row, so the outcome depends on the language argument
  // and not on the file extension.
  for (const auto& c : cases)
    EXPECT_EQ(shown(extract_symbols("src/a.rs", c.content, c.language)), c.records) << c.content;
}

// A line the patterns give up on costs only its own declaration.
TEST(ExtractSymbols, ALineAtTheMatchLimitLosesOnlyItsOwnDeclaration) {
  // Three lines with the costly one in the middle, so the test shows both that earlier symbols are
  // kept and that scanning goes on afterwards.
  const std::string content = "fn before() {}\nfn a() -> x" + std::string(300'000, ' ') + "\nfn after() {}\n";
  EXPECT_EQ(shown(extract_symbols("src/a.rs", content, "rust")),
            (std::vector<std::string>{"Function before 1 fn before()", "Function after 3 fn after()"}));
}

// Inside a class, `if (x) {` and `for (...) {` have the outline of a method but must give no
// record. An arrow function is listed as a Function with the fixed signature `() => ...`, while
// `const f = function () {` counts as a Constant. A generator is found with `(...)` in place of
// its parameters.
TEST(ExtractSymbols, TypeScript) {
  const ExtractCase cases[] = {
      {"typescript",
       "export class Store {\n  async load(id: string): Promise<Item> {\n  constructor(private api: Api) {\n  if (x) {\n  "
       "for (const a of b) {\n}\n",
       {"Class Store 1 class Store", "Method load 2 load(id: string): Promise<Item> [Store]",
        "Method constructor 3 constructor(private api: Api) [Store]"}},
      {"typescript",
       "export const add = (a: number, b: number) => a + b;\nexport const LIMIT: number = 5;\nconst f = function () {",
       {"Function add 1 const add = () => ...", "Constant LIMIT 2 const LIMIT: number", "Constant f 3 const f"}},
      {"tsx",
       "export function* ids() {\nexport async function get(url: string): Promise<Response> {",
       {"Function ids 1 function ids(...)", "Function get 2 function get(url: string): Promise<Response>"}},
      {"javascript",
       "export interface I {}\nexport type T<A> = A;\nexport const enum E {}\nabstract class A {}",
       {"Interface I 1 interface I", "Type T 2 type T", "Enum E 3 enum E", "Class A 4 class A"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(extract_symbols("a.ts", c.content, c.language)), c.records) << c.content;
  // Imports are stored on the symbols, not returned apart, so the text needs at least one
  // declaration to carry them. The stored form drops the `import` keyword and the semicolon and
  // uses double quotes whatever the source had.
  const auto s = extract_symbols("a.ts", "import React, { useState } from 'react';\nexport function f() {\n", "jsx");
  // Stops the test before s[0] is read from a possibly empty vector.
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].imports, std::vector<std::string>{"React, { useState } from \"react\""});
}

TEST(ExtractSymbols, Python) {
  const ExtractCase cases[] = {
      {"python",
       "class Repo(Base):\n    def save(self) -> None:\n\ndef main():\nclass Empty():",
       {"Class Repo 1 class Repo(Base)", "Method save 2 def save(self) -> None [Repo]", "Function main 4 def main()",
        "Class Empty 5 class Empty"}},
      {"python",
       "class A:\n    def a(self):\n# note\n@deco\n\n    def b(self):\nif __name__ == '__main__':\n    def c():",
       {"Class A 1 class A", "Method a 2 def a(self) [A]", "Method b 6 def b(self) [A]", "Function c 8 def c()"}},
      {"python",
       "def outer():\n    def inner():\ndef split(a,\n        b):",
       {"Function outer 1 def outer()", "Function inner 2 def inner()"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(extract_symbols("a.py", c.content, c.language)), c.records) << c.content;
  std::string text = "import os\n";
  for (int i = 2; i < 10; ++i) text += "\n";
  text += "def f():\n";
  for (int i = 11; i < 20; ++i) text += "\n";
  text += "import sys\ndef g():\nfrom os import path\n";
  const auto s = extract_symbols("a.py", text, "python");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].line, 10u);
  EXPECT_EQ(s[0].imports, std::vector<std::string>{"os"});
  EXPECT_EQ(s[1].imports, (std::vector<std::string>{"os", "sys"}));
}

// The receiver becomes the parent without its star and is left out of the signature. A result list
// loses its parentheses, giving `int, error`, and the pointer result of `New` is not shown at all,
// in line with group 6 being empty for it in the pattern table.
TEST(ExtractSymbols, Go) {
  const ExtractCase cases[] = {
      {"go",
       "func (s *Server) Start(ctx context.Context) (int, error) {\nfunc New() *Server {\nconst Max int = 10",
       {"Method Start 1 func Start(ctx context.Context) int, error [Server]", "Function New 2 func New()",
        "Constant Max 3 const Max int"}},
      {"go",
       "type S struct {\ntype I interface {\nconst X = 1",
       {"Struct S 1 type S struct", "Interface I 2 type I interface", "Constant X 3 const X"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(extract_symbols("a.go", c.content, c.language)), c.records) << c.content;
  const auto s = extract_symbols("a.go", "import (\n\t\"a\"\n\t\"b\"\n)\nimport \"c\"\nfunc F() {}\n", "go");
  ASSERT_EQ(s.size(), 1u);
  // Single imports come first and block imports after them, wherever they stand in the file: `c`
  // is written below the block yet leads the list.
  EXPECT_EQ(s[0].imports, (std::vector<std::string>{"c", "a", "b"}));
}

TEST(ExtractSymbols, CrLfGivesTheSameRecords) {
  const char* files[][2] = {
      {"rust", "impl A {\n    fn a(x: u8) -> u8 {\n}\nfn b() {\n"},
      {"typescript", "export class C {\n  m(a: string): void {\n}\nexport function f(a) {\n"},
      {"python", "class K:\n    def m(self) -> int:\ndef f():\n"},
      {"go", "func F() error {\ntype T struct {\n"},
  };
  for (const auto& [lang, lf] : files) {
    std::string crlf;
    for (const char* p = lf; *p; ++p) {
      // Puts a carriage return before each line feed and changes nothing else, so any difference
      // in the records must come from the line endings.
      if (*p == '\n') crlf += '\r';
      crlf += *p;
    }
    const auto a = extract_symbols("f", lf, lang);
    // Without this check, two empty results would compare equal and the test would pass having
    // shown nothing.
    EXPECT_FALSE(a.empty()) << lang;
    EXPECT_EQ(shown(extract_symbols("f", crlf, lang)), shown(a)) << lang;
  }
}

// The patterns match without checking their subject: content that is not
// UTF-8 (a stray byte, a cut sequence) gives no symbols rather than a match
// read past a sequence's end.
TEST(ExtractSymbols, ContentThatIsNotUtf8GivesNone) {
  // the language, a file with one declaration, the same file spoilt
  const char* files[][3] = {
      {"rust", "fn a() {\n", "fn a() {\n\xff\n"},
      {"typescript", "export function f(a) {\n", "export function f(a) {\n\xc3"},
      {"python", "def f():\n", "def f():\n    \xe2\x82\n"},
      {"go", "func F() error {\n", "func F() error {\n\xed\xa0\x80\n"},
  };
  // The spoilt texts cover different kinds of damage: a byte that never occurs in UTF-8, a
  // two-byte sequence cut off by the end of the text, a three-byte sequence cut short by a
  // newline, and an encoded surrogate.
  for (const auto& [lang, valid, spoilt] : files) {
    // The undamaged twin must give its one symbol; otherwise the empty result below could be due
    // to the declaration itself.
    EXPECT_EQ(extract_symbols("f", valid, lang).size(), 1u) << lang;
    EXPECT_TRUE(extract_symbols("f", spoilt, lang).empty()) << lang;
  }
  // Calls two of the per-language functions directly, so the rule also holds for callers that do
  // not go through extract_symbols.
  EXPECT_TRUE(extract_rust_symbols("fn a() {\n\xff", "f").empty());
  EXPECT_TRUE(extract_typescript_symbols("export function f(a) {\n\xff", "f").empty());
}

}  // namespace
}  // namespace corvanta::daemon::repo_indexer
