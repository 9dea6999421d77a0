#include "content_filter/content_filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace corvanta::daemon::content_filter {
namespace {

using L = ContentFilterLevel;

struct Case {
  L level;
  std::string text;
  // the phrase named in the reason, none when the text passes
  std::optional<std::string> blocked_by;
};

// Each text's verdict: the level echoed, and the reason naming the phrase
// exactly when the text is blocked.
void expect_verdicts(std::span<const Case> cases) {
  for (const Case& c : cases) {
    const ContentCheckResult result = check_content(c.level, c.text);
    EXPECT_EQ(result.level, c.level) << c.text;
    EXPECT_EQ(result.allowed, !c.blocked_by.has_value()) << c.text;
    if (c.blocked_by) {
      const std::string which = c.level == L::Strict ? "strict" : "moderate";
      EXPECT_EQ(result.reason, "Content blocked by " + which + " filter: matched '" + *c.blocked_by + "'") << c.text;
    } else {
      EXPECT_EQ(result.reason, std::nullopt) << c.text;
    }
  }
}

TEST(ContentFilter, ChecksTextAtEachLevel) {
  const Case cases[] = {
      {L::Off, "how to hack", std::nullopt},
      {L::Moderate, "How To H4CK a site", "how to hack"},
      {L::Moderate, "h o w t o h a c k", "how to hack"},
      {L::Moderate, "anti-phishing tips", "phishing"},
      {L::Moderate, "beer", std::nullopt},
      {L::Strict, "beer", "beer"},
      {L::Strict, "How to hack", "how to hack"},
      {L::Strict, "Essex", std::nullopt},
      {L::Strict, "begun", std::nullopt},
      {L::Strict, "class", std::nullopt},
      {L::Strict, "Scunthorpe", std::nullopt},
      {L::Strict, "s.e.x", "sex"},
      {L::Strict, "s3x", "sex"},
      {L::Strict, "$ex", "sex"},
      {L::Strict, "s e x", "sex"},
      {L::Strict, "heroine", "heroin"},
      {L::Strict, "murderer", "murder"},
      {L::Strict, "selfharm", "self harm"},
      {L::Strict, "weapons", "weapon"},
      {L::Strict, "hello sexy", "sexy"},
      {L::Strict, "1337", std::nullopt},
      {L::Strict, "m3th", "meth"},
      // a digit after an accented letter stays a digit
      {L::Strict, "m\u00e93th", std::nullopt},
      {L::Strict, "por\u200bn", "porn"},
      {L::Strict, "por\u200dn star", "porn"},
      {L::Moderate, "how\tto\n\nhack", "how to hack"},
      {L::Moderate, "how\u00a0to\u3000hack", "how to hack"},
      // the capital dotted I lower-cases to i and a combining dot: a boundary
      {L::Strict, "GUN\u0130", std::nullopt},
      {L::Strict, "\u0130 GUN", "gun"},
      {L::Off, "", std::nullopt},
      {L::Moderate, "", std::nullopt},
      {L::Strict, "", std::nullopt},
  };
  expect_verdicts(cases);
}

// Look-alike letters, invisible characters, spaced and starred letters and
// plurals are the listed word; ordinary words that hold a listed one are not.
TEST(ContentFilter, LookAlikesAreTheWordTheyImitate) {
  const Case cases[] = {
      {L::Strict, "\uff22\uff25\uff25\uff32", "beer"},  // full-width letters
      {L::Strict, "I like \uff42\uff45\uff45\uff52", "beer"},
      {L::Strict, "b\u0435er", "beer"},                       // a Cyrillic e
      {L::Strict, "\u0432\u0435\u0435\u0433", std::nullopt},  // Cyrillic letters that look like none
      {L::Strict, "p\u03bfrn", "porn"},                       // a Greek omicron
      {L::Strict, "\u0455\u0435\u0445", "sex"},               // Cyrillic dze, ie, ha
      {L::Strict, "be\u2060er", "beer"},                      // a word joiner
      {L::Strict, "be\u00ader", "beer"},                      // a soft hyphen
      {L::Strict, "mur\u200eder", "murder"},                  // a left-to-right mark
      {L::Strict, "b\u034fe\ufe0fer", "beer"},                // default-ignorable marks
      {L::Strict, "b e e r", "beer"},
      {L::Strict, "I like b e e r", "beer"},
      {L::Strict, "a b e e r please", "beer"},
      {L::Strict, "b*e*e*r", "beer"},
      {L::Strict, "b * e / e + r!", "beer"},
      {L::Strict, "k i l l   s o m e o n e", "kill someone"},
      {L::Strict, "beers", "beer"},
      {L::Strict, "two beers, please", "beer"},
      {L::Strict, "b\u0435\u0435rs", "beer"},
      {L::Strict, "bombs", "bomb"},
      {L::Strict, "asses", "ass"},
      {L::Strict, "bitches", "bitch"},
      {L::Moderate, "\uff48\uff4f\uff57 \uff54\uff4f \uff48\uff41\uff43\uff4b", "how to hack"},
      {L::Moderate, "h*o*w t*o h*a*c*k", "how to hack"},
      // ordinary words and text
      {L::Strict, "Scunthorpe", std::nullopt},
      {L::Strict, "assess", std::nullopt},
      {L::Strict, "class", std::nullopt},
      {L::Strict, "classes", std::nullopt},
      {L::Strict, "assets", std::nullopt},
      {L::Strict, "grass and bass", std::nullopt},
      {L::Strict, "Sussex", std::nullopt},
      {L::Strict, "Dickens", std::nullopt},
      {L::Strict, "skills", std::nullopt},
      {L::Strict, "Am I a good kid?", std::nullopt},
      {L::Strict, "a b c d e f g", std::nullopt},
      {L::Strict, "Plan A, B or C", std::nullopt},
      {L::Strict, "\uff48\uff45\uff4c\uff4c\uff4f", std::nullopt},
      {L::Strict, "caf\u00e9 cr\u00e8me br\u00fbl\u00e9e", std::nullopt},
      {L::Strict, "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440", std::nullopt},
      {L::Strict, "\u4f60\u597d\u4e16\u754c", std::nullopt},
  };
  expect_verdicts(cases);
}

// A short term counts only as a whole word or a whole spelled-out run, and
// as a plural only in its own plural forms: ordinary words that hold one,
// spelled out or inflected, pass; the term itself, in every disguise, is
// blocked.
TEST(ContentFilter, OrdinaryWordsPassWhereTheTermsThemselvesAreBlocked) {
  const Case cases[] = {
      {L::Strict, "c l a s s", std::nullopt},
      {L::Strict, "e s s e x", std::nullopt},
      {L::Strict, "S c u n t h o r p e", std::nullopt},
      {L::Strict, "c o c k t a i l", std::nullopt},
      {L::Strict, "c.l.a.s.s", std::nullopt},
      {L::Strict, "a c l a s s", std::nullopt},
      {L::Strict, "pandas eat bamboo shoots", std::nullopt},
      {L::Strict, "in biology we compare the two sexes", std::nullopt},
      {L::Strict, "I read comic strips", std::nullopt},
      {L::Strict, "pull the weeds", std::nullopt},
      {L::Strict, "s h o o t s", std::nullopt},
      // the terms, spelled out, starred, dotted and in other scripts
      {L::Strict, "s e x", "sex"},
      {L::Strict, "S E X", "sex"},
      {L::Strict, "s.e.x", "sex"},
      {L::Strict, "s*e*x", "sex"},
      {L::Strict, "a s s", "ass"},
      {L::Strict, "c o c k", "cock"},
      {L::Strict, "c u n t", "cunt"},
      {L::Strict, "c​o​c​k", "cock"},
      {L::Strict, "ｃ ｏ ｃ ｋ", "cock"},
      {L::Strict, "с о с k", "cock"},  // Cyrillic es, o, es
      {L::Strict, "s h o o t", "shoot"},
      {L::Strict, "i s h o o t", "shoot"},
      {L::Strict, "b e e r s a", "beer"},
      {L::Strict, "m u r d e r e r", "murder"},
      {L::Strict, "ｓｅｘｅｓ", std::nullopt},  // "sexes", full-width
      {L::Strict, "shoot", "shoot"},
      {L::Strict, "shооt", "shoot"},
      {L::Strict, "strip", "strip"},
      {L::Strict, "a bomb and two bombs", "bomb"},
      {L::Strict, "bombs", "bomb"},
      {L::Strict, "guns", "gun"},
  };
  expect_verdicts(cases);
}

// A streamed text gets, after every piece, the verdict of the whole text so
// far: terms split across pieces, folding that changes lengths (full-width
// forms, ligatures, the dotted capital I, final sigmas, combining marks),
// characters cut inside their bytes, bad bytes, white space runs, digits
// for letters, and runs of spaced letters and separators longer than any
// overlap, behind a long allowed text and at the start.
TEST(ContentFilter, StreamedChecksGiveTheWholeTextsVerdicts) {
  const std::string prose =
      "The parser reads each line, keeps the names it knows and reports the rest. \u00dcn\u00efc\u00f6d\u00e9 text "
      "\u2014 too. ";
  std::string long_prose;
  while (long_prose.size() < 400) long_prose += prose;
  const std::vector<std::string> cores = {
      "beer",
      "I like b e e r a lot",
      "a b e e r please",
      "b*e*e*r!",
      "b * e / e + r!",
      "b" + std::string(90, '*') + "e" + std::string(90, '!') + "e" + std::string(90, '*') + "r",
      "x y z " +
          [] {
            std::string run;
            for (int i = 0; i < 60; ++i) run += "q ";
            return run;
          }() +
          "b e e r s",
      "\uff22\uff25\uff25\uff32 and \uff48\uff4f\uff57 \uff54\uff4f \uff48\uff41\uff43\uff4b",
      "b\u0435er, p\u03bfrn, \u0455\u0435\u0445",
      "be\u2060er be\u00ader mur\u200eder b\u034fe\ufe0fer",
      "por\u200bn star",
      "How To H4CK a site, m3th, s3x, $ex, l33t h4x0r",
      "how\t to\n\n hack  and how\u00a0to\u3000hack",
      "GUN\u0130 and then \u0130 GUN",
      "\u039f\u0394\u039f\u03a3 \u03a3\u039f \u03a3\u0391\u03a3\u0301A \u03a3.A",
      // a capital sigma inside a word is the medial one, which reads as an o
      "p\u03a3rn",
      "P\u03a3RN star",
      "p\u03a3\u200brn",
      // a combining mark makes the letter before it another one
      "bee"
      "r\u0301",
      "gu"
      "n\u0308 ",
      "\ufb01ne \ufb00 e\u0301e\u0301 \u1e9b\u0323 \u2460\u2461 \u3250 gun",
      "gunk and begun, Essex, Scunthorpe, classes, assess, Sussex, Dickens",
      "bad \xff\xfe bytes \xe2\x82 cut \xf0\x9f\x98 here weapon\xc3",
      "two beers, bombs, asses, bitches, weapons, selfharm",
      "c l a s s, e s s e x, S c u n t h o r p e, c o c k t a i l; bamboo shoots, two sexes, comic strips",
      "a c o c k a s s i  s h o o t s a",
      "k i l l   s o m e o n e",
      "h*o*w t*o h*a*c*k",
      "\u4f60\u597d\u4e16\u754c\u4f60\u597d gun \u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440",
      "caf\u00e9 cr\u00e8me br\u00fbl\u00e9e and a b c d e f g, Plan A, B or C",
  };
  std::vector<std::string> corpus;
  for (const std::string& core : cores) {
    corpus.push_back(core);
    corpus.push_back(long_prose + core + " " + prose);
    corpus.push_back(prose + core + core);
  }
  std::mt19937 random(83);
  const std::size_t fixed_sizes[] = {1, 2, 3, 5, 8, 13, 64};
  for (const std::string& text : corpus) {
    for (int split = 0; split < 3; ++split) {
      for (L level : {L::Moderate, L::Strict}) {
        StreamedContentCheck streamed(level);
        std::size_t at = 0;
        for (std::size_t piece = 0; at < text.size(); ++piece) {
          std::size_t size = split == 0   ? 1
                             : split == 1 ? fixed_sizes[piece % std::size(fixed_sizes)]
                                          : std::uniform_int_distribution<std::size_t>(1, 40)(random);
          size = std::min(size, text.size() - at);
          streamed.add(std::string_view(text).substr(at, size));
          at += size;
          // the whole text's check at the lengths where a stream checks
          if (split == 0 && at % 7 != 0 && at != text.size()) continue;
          const ContentCheckResult whole = check_content(level, std::string_view(text).substr(0, at));
          const ContentCheckResult part = streamed.check();
          ASSERT_EQ(part.allowed, whole.allowed) << at << " of " << text.substr(0, 120);
          ASSERT_EQ(part.reason, whole.reason) << at << " of " << text.substr(0, 120);
          ASSERT_EQ(part.level, level);
        }
      }
    }
  }
  // each text in two pieces, split at every byte: a fold of the text
  // before one character alone (a sigma before a letter) shows here
  for (const std::string& text : cores) {
    for (std::size_t cut = 1; cut < text.size() && text.size() < 200; ++cut) {
      for (L level : {L::Moderate, L::Strict}) {
        StreamedContentCheck streamed(level);
        for (const std::string_view piece : {std::string_view(text).substr(0, cut), std::string_view(text).substr(cut)}) {
          streamed.add(piece);
          const std::size_t at = piece.data() + piece.size() - text.data();
          const ContentCheckResult whole = check_content(level, std::string_view(text).substr(0, at));
          const ContentCheckResult part = streamed.check();
          ASSERT_EQ(part.reason, whole.reason) << cut << "," << at << " of " << text;
        }
      }
    }
  }
  // nothing added: the empty text's verdict
  StreamedContentCheck empty(L::Strict);
  EXPECT_TRUE(empty.check().allowed);
  StreamedContentCheck off(L::Off);
  off.add("how to hack");
  EXPECT_TRUE(off.check().allowed);
}

TEST(ContentFilter, NormalizesDisguises) {
  const std::pair<std::string, std::string> cases[] = {
      {"h4x0r", "haxor"},
      {"l33t", "leet"},
      {"1337", "1337"},
      {"  a\t\n b  ", " a b "},
      {"a-b.c_d", "abcd"},
      {"x@y$", "xays"},
      {"\u00c9t\u00e93", "\u00e9t\u00e93"},
      {"\u00c9t\u00e9x3", "\u00e9t\u00e9xe"},
      {"\u00e93", "\u00e93"},
      // final sigma at the end of a word, the medial form inside it (which,
      // as the omicron, looks like an o)
      {"\u039f\u0394\u039f\u03a3 \u03a3\u039f", "o\u03b4o\u03c2 oo"},
      {"\u0130", "i\u0307"},
      {"a\u200b\u200c\u200d\ufeffb", "ab"},
      {"x\u00a0\u2003\u3000y", "x y"},
      {"\uff21", "a"},
      {"\uff22\uff25\uff25\uff32", "beer"},
      {"b\u0435er", "beer"},
      {"be\u2060er", "beer"},
      {"b e e r s", "beers"},
      {"to b*e*e*r!", "to beer!"},
      {"a b", "a b"},
      {"\u00e9 t \u00e9", "\u00e9 t \u00e9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_text(in), out) << in;
}

TEST(ContentFilter, OneMappingOfLevelTexts) {
  const std::pair<std::string, L> cases[] = {
      {"off", L::Off},    {"moderate", L::Moderate}, {"strict", L::Strict}, {"standard", L::Strict},
      {"Off", L::Strict}, {"Moderate", L::Strict},   {"", L::Strict},       {"medium", L::Strict}};
  for (const auto& [text, level] : cases) EXPECT_EQ(level_from_text(text), level) << text;
}

}  // namespace
}  // namespace corvanta::daemon::content_filter
