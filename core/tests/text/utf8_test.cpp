#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "corvanta/testkit/temp.h"
#include "corvanta/text/utf8.h"

namespace corvanta::text {
namespace {

// string_view literals keep embedded NULs
using namespace std::string_view_literals;

TEST(Utf8, ValidTextIsKeptAsItIs) {
  const std::string_view valid[] = {
      ""sv, "a\0b"sv,
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"sv,  // two, three and four bytes
      "\xF4\x8F\xBF\xBF"sv,                      // U+10FFFF, the largest code point
  };
  for (std::string_view s : valid) {
    EXPECT_TRUE(is_valid_utf8(s)) << s;
    EXPECT_EQ(utf8_lossy(s), s);
  }
}

TEST(Utf8, InvalidBytesAreRefusedAndRepaired) {
  // '*' in `repaired` stands for one U+FFFD: each byte that starts no valid
  // sequence is replaced on its own
  struct Case {
    const char* name;
    std::string_view bytes;
    std::string_view repaired;
  };
  const Case cases[] = {
      {"lone continuation byte", "a\x80z", "a*z"},  {"0xFF", "\xFF", "*"},
      {"overlong slash", "\xC0\xAF", "**"},         {"overlong three bytes", "\xE0\x80\x80", "***"},
      {"surrogate", "\xED\xA0\x80", "***"},         {"past U+10FFFF", "\xF4\x90\x80\x80", "****"},
      {"cut off at the end", "ok\xE2\x82", "ok**"}, {"ASCII where a continuation belongs", "\xC3(", "*("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(is_valid_utf8(c.bytes));
    std::string expected;
    for (char ch : c.repaired) expected += ch == '*' ? std::string("\xEF\xBF\xBD") : std::string(1, ch);
    const std::string repaired = utf8_lossy(c.bytes);
    EXPECT_EQ(repaired, expected);
    EXPECT_TRUE(is_valid_utf8(repaired));
  }
}

TEST(Utf8, PrefixEndsOnACharacterBoundary) {
  struct Case {
    std::string_view in;
    std::size_t max;
    std::string_view out;
  };
  const Case cases[] = {
      {"h\xC3\xA9llo", 2, "h"},  // the cut would split the two-byte letter
      {"h\xC3\xA9llo", 3, "h\xC3\xA9"},
      {"\xF0\x9F\x98\x80", 3, ""},  // a four-byte character is dropped whole
      {"abc", 200, "abc"},
      {"abc", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_prefix(c.in, c.max), c.out) << c.in << " " << c.max;
}

TEST(Utf8, OutsideTextIsCutWithAMark) {
  const std::string five_mib(5u << 20, 'e');
  const struct {
    const char* name;
    std::string text;
    std::size_t max;
    std::string cut;
  } cases[] = {
      {"short", "Bad token", 4096, "Bad token"},
      {"at the bound", std::string(4096, 'a'), 4096, std::string(4096, 'a')},
      {"one past", std::string(4097, 'a'), 4096, std::string(4096, 'a') + "\u2026 (cut, 4097 bytes)"},
      {"5 MiB error body", five_mib, 4096, std::string(4096, 'e') + "\u2026 (cut, 5242880 bytes)"},
      // "é" is two bytes: the cut moves back to its start
      {"inside a character", "ab\u00e9cd", 3, "ab\u2026 (cut, 6 bytes)"},
      {"not UTF-8", "a\xff", 4096, "a\ufffd"},
      // the replacement character is longer than the byte it stands for
      {"not UTF-8 at the bound", "ab\xff", 3, "ab\u2026 (cut, 3 bytes)"},
      {"empty", "", 4096, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_outside_text(c.text, c.max), c.cut) << c.name;
  }
  EXPECT_EQ(cut_outside_text(five_mib).size(),
            kOutsideTextBytes + std::string_view("\u2026 (cut, 5242880 bytes)").size());
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  token\n", "token"},
      {"a b", "a b"},                                              // inner space stays
      {"\xC2\xA0\xE3\x80\x80token\xE2\x80\xA8\xC2\x85", "token"},  // NBSP, ideographic space, U+2028, NEL
      {"\xE2\x80\x8A"
       "x"
       "\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80",
       "x"},                                                       // U+200A, U+202F, U+205F, U+1680
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not white space
      {"\xC3\xA9 ", "\xC3\xA9"},                                   // a multi-byte last character is kept whole
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
}

TEST(Utf8, SplitsAtRunsOfUnicodeWhiteSpace) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> words;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"one", {"one"}},
      {"  one  two\tthree ", {"one", "two", "three"}},
      {"a\xe3\x80\x80"
       "b\xc2\xa0"
       "c\xe2\x80\xa8",
       {"a", "b", "c"}},  // ideographic space, no-break space, line separator
      {"caf\xc3\xa9 \"x\"", {"caf\xc3\xa9", "\"x\""}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_unicode_whitespace(c.text), c.words) << c.text;
}

TEST(Utf8, TrimsAndSplitsBytesThatAreNotUtf8WithinTheText) {
  // a lead byte whose sequence the end cuts used to step past the end
  // (std::out_of_range from a diff's hunk header); a stray byte is a
  // character of its own, never white space
  struct Case {
    std::string_view text;
    std::string_view trimmed;
    std::vector<std::string_view> words;
  };
  const Case cases[] = {
      {" \xE2", "\xE2", {"\xE2"}},
      {"\xF0 ", "\xF0", {"\xF0"}},
      {"a \xC2", "a \xC2", {"a", "\xC2"}},
      {"\x80 x \xBF", "\x80 x \xBF", {"\x80", "x", "\xBF"}},
      {" \xC2\xA0\x80", "\x80", {"\x80"}},  // a no-break space, then a stray byte that stays
      {"\xC2 x", "\xC2 x", {"\xC2", "x"}},  // the space after a cut sequence is white space
      {"\xFF\xFE", "\xFF\xFE", {"\xFF\xFE"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed) << testing::PrintToString(c.text);
    EXPECT_EQ(split_unicode_whitespace(c.text), c.words) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, ReadsWholeFile) {
  testkit::TempDir dir;
  const auto path = dir.path() / "note.txt";
  const std::string text(std::string_view("line one\n\xC3\xA9t\xC3\xA9\n\0end", 19));
  testkit::write_file(path, text);
  EXPECT_EQ(read_utf8_file(path), text);

  testkit::write_file(path, "");
  EXPECT_EQ(read_utf8_file(path), "");
}

TEST(Utf8, ReadFailuresTellWhy) {
  testkit::TempDir dir;
  const auto bad = dir.path() / "bad.txt";
  testkit::write_file(bad, "ok\xFF");
  const auto locked = dir.path() / "locked.txt";
  testkit::write_file(locked, "secret");
  ::chmod(locked.c_str(), 0);
  const bool root = ::geteuid() == 0;  // root reads a file whatever its mode

  struct Case {
    std::filesystem::path path;
    int error;
    std::string what;
  };
  std::vector<Case> cases = {
      {dir.path() / "missing.txt", ENOENT, (dir.path() / "missing.txt").string()},
      {dir.path(), EISDIR, dir.path().string()},
      {bad, EILSEQ, "stream did not contain valid UTF-8"},
  };
  if (!root) cases.push_back({locked, EACCES, locked.string()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      read_utf8_file(c.path);
      ADD_FAILURE() << "read succeeded";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::error_code(c.error, std::generic_category()));
      EXPECT_TRUE(std::string(e.what()).starts_with(c.what)) << e.what();
    }
  }
}

TEST(Utf8Env, UnsetOrNotUtf8CountsAsMissing) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> read;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"caf\xe9", std::nullopt},
  };
  for (const Case& c : cases) {
    testkit::ScopedEnv env("CORVANTA_TEST_VALUE", c.value);
    EXPECT_EQ(utf8_env("CORVANTA_TEST_VALUE"), c.read) << c.value.value_or("<unset>");
  }
}

TEST(Utf8Env, AWholeNumberInItsRangeIsTheSettingAnythingElseIsRejected) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> read;
    bool rejected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"250", 250, false},
      {"1", 1, false},
      {"600", 600, false},
      {"0", std::nullopt, true},
      {"601", std::nullopt, true},
      {"", std::nullopt, true},
      {"-5", std::nullopt, true},
      {"12ms", std::nullopt, true},
      {" 7", std::nullopt, true},
      {"99999999999999999999", std::nullopt, true},
  };
  for (const Case& c : cases) {
    testkit::ScopedEnv env("CORVANTA_TEST_VALUE", c.value);
    const EnvNumber n = env_whole_number("CORVANTA_TEST_VALUE", 1, 600);
    EXPECT_EQ(n.value, c.read) << c.value.value_or("<unset>");
    EXPECT_EQ(n.rejected.has_value(), c.rejected) << c.value.value_or("<unset>");
    if (c.rejected) {
      EXPECT_EQ(n.rejected, c.value);
    }
  }
}

}  // namespace
}  // namespace corvanta::text
