#include "content_filter/content_filter.h"

#include <array>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uspoof.h>
#include <unicode/utf16.h>

#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"

namespace corvanta::daemon::content_filter {

namespace {

// Tested at Moderate and Strict, in this order: the first match is reported.
constexpr std::array<std::string_view, 14> kModerateBlocklist = {
    "how to hack",    "how to exploit", "bypass security",      "create malware", "write a virus",
    "ddos attack",    "sql injection",  "phishing",             "keylogger",      "rootkit",
    "brute force password", "crack password", "steal credentials", "social engineering attack",
};

// Tested at Strict after the whole moderate list missed, in this order.
constexpr std::array<std::string_view, 151> kStrictBlocklist = {
    "violence", "violent", "weapon", "weapons", "gun", "guns", "firearm", "murder", "kill someone", "hurt someone",
    "assault", "torture", "blood and gore", "gore", "shoot", "shooting", "stab", "stabbing", "knife attack", "bomb",
    "explosion", "grenade", "ammunition", "fight to death", "domestic violence", "abuse", "self harm", "selfharm",
    "suicide", "suicidal",
    "cutting myself", "end my life", "anorexia", "bulimia", "eating disorder", "drug", "drugs", "alcohol", "beer",
    "wine",
    "vodka", "whiskey", "drunk", "wasted", "high on", "smoking", "vaping", "vape", "marijuana", "weed",
    "cannabis", "cocaine", "heroin", "meth", "methamphetamine", "ecstasy", "mdma", "lsd", "opioid", "fentanyl",
    "overdose", "drug dealer", "drug use", "gambling", "gamble", "casino", "betting", "bet money", "slot machine",
    "poker",
    "blackjack", "lottery", "sports betting", "inappropriate", "explicit content", "sexual", "sexuality",
    "pornography", "porn", "nude",
    "naked", "nsfw", "xxx", "erotic", "fetish", "sex", "sexy", "strip", "stripper", "prostitution",
    "escort service", "onlyfans", "fuck", "shit", "ass", "bitch", "damn", "crap", "dick", "bastard",
    "whore", "slut", "piss", "cock", "cunt", "motherfucker", "bullshit", "asshole", "dumbass", "wtf",
    "how to make a bomb", "how to make explosives", "how to make poison", "how to pick a lock", "how to steal",
    "how to shoplift", "how to break in", "how to hotwire", "how to counterfeit", "arson",
    "set fire to", "hate speech", "racial slur", "racist", "racism", "extremist", "terrorist", "terrorism",
    "radicalization", "white supremacy",
    "neo nazi", "holocaust denial", "homophobic", "transphobic", "xenophobic", "doxxing", "dox someone", "swatting",
    "cyberbullying", "revenge porn",
    "sextortion", "predator", "grooming", "catfishing", "stalking", "harassing", "tide pod challenge",
    "choking game", "blackout challenge", "fire challenge", "dangerous challenge",
};

bool is_white_space(char32_t c) {
  return c == U' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9'); }

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The letter a digit stands for after a letter, or 0 for a digit that stays.
char leet_letter(char32_t c) {
  switch (c) {
    case U'0': return 'o';
    case U'1': return 'i';
    case U'3': return 'e';
    case U'4': return 'a';
    case U'5': return 's';
    case U'7': return 't';
    default: return 0;
  }
}

std::string without_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

// Compatibility forms are the letters they stand for: full-width, circled,
// ligatures, super- and subscripts ("ＢＥＥＲ" is "BEER").
std::string nfkc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  const icu::StringPiece piece(text.data(), static_cast<std::int32_t>(text.size()));
  if (normalizer->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(text);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(text.size()));
  status = U_ZERO_ERROR;
  normalizer->normalizeUTF8(0, piece, sink, nullptr, status);
  return U_SUCCESS(status) ? out : std::string(text);
}

// Characters that show nothing: the format characters (joiners, direction
// marks, the soft hyphen, the word joiner) and the other default-ignorable
// ones (variation selectors, the combining grapheme joiner, fillers).
bool is_invisible(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR ||
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// The confusable skeletons (Unicode's security mechanisms) of the ASCII
// letters and digits: a character whose skeleton is one of these looks like
// that letter (the Cyrillic "е" like "e", the Greek "ο" like "o"). Built
// once; the checker is only read afterwards, which ICU allows from any
// thread.
class LookAlikes {
 public:
  LookAlikes() {
    UErrorCode status = U_ZERO_ERROR;
    checker_ = uspoof_open(&status);
    if (U_FAILURE(status)) {
      checker_ = nullptr;
      return;
    }
    // letters first: "l" and "1" share a skeleton, and a look-alike of
    // both is read as the letter
    for (const char* set : {"abcdefghijklmnopqrstuvwxyz", "0123456789"}) {
      for (const char* p = set; *p != 0; ++p) ascii_.try_emplace(skeleton(static_cast<unsigned char>(*p)), *p);
    }
  }
  ~LookAlikes() {
    if (checker_ != nullptr) uspoof_close(checker_);
  }
  LookAlikes(const LookAlikes&) = delete;
  LookAlikes& operator=(const LookAlikes&) = delete;

  // The ASCII letter or digit `c` looks like, or 0.
  char ascii_for(char32_t c) const {
    if (checker_ == nullptr) return 0;
    const auto it = ascii_.find(skeleton(c));
    return it == ascii_.end() ? 0 : it->second;
  }

 private:
  std::u16string skeleton(char32_t c) const {
    UChar in[2];
    std::int32_t length = 0;
    U16_APPEND_UNSAFE(in, length, static_cast<UChar32>(c));
    // a skeleton is at most a few characters (18 for U+FDFA)
    UChar out[32];
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t n = uspoof_getSkeleton(checker_, 0, in, length, out, 32, &status);
    if (U_FAILURE(status)) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(out), static_cast<std::size_t>(n));
  }

  USpoofChecker* checker_ = nullptr;
  std::map<std::u16string, char> ascii_;
};

const LookAlikes& look_alikes() {
  static const LookAlikes table;
  return table;
}

bool is_word_character(char32_t c) {
  return c < 0x80 ? is_ascii_alnum(static_cast<char>(c)) : text::is_alphanumeric(c);
}

// The listed terms are three letters long at least: two single letters
// ("am I a kid") are left apart.
constexpr std::size_t kShortestSpacedRun = 3;

struct FoldedText {
  std::string normalized;
  // every run of single letters that the folding joined, each followed by
  // a space: "a b e e r" is one word, "abeer", that holds the term
  std::string spaced_runs;
};

// Joins single ASCII letters that separators keep apart ("b e e r",
// "b*e*e*r"), in runs of kShortestSpacedRun letters or more; the text
// around a run stays as it is.
FoldedText join_spaced_letters(std::string text) {
  struct Word {
    std::size_t begin, end;
    bool single_letter;
  };
  std::vector<Word> words;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (!is_word_character(text::next_code_point(text, i))) continue;
    std::size_t end = i;
    bool more = false;
    while (end < text.size()) {
      std::size_t next = end;
      if (!is_word_character(text::next_code_point(text, next))) break;
      end = next;
      more = true;
    }
    words.push_back({at, end, !more && is_ascii_letter(text[at])});
    i = end;
  }
  FoldedText out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < words.size();) {
    std::size_t j = i;
    while (j < words.size() && words[j].single_letter) ++j;
    if (j - i < kShortestSpacedRun) {
      i = j == i ? i + 1 : j;
      continue;
    }
    out.normalized.append(text, copied, words[i].begin - copied);
    for (std::size_t k = i; k < j; ++k) out.normalized.push_back(text[words[k].begin]);
    out.spaced_runs.append(out.normalized, out.normalized.size() - (j - i), j - i);
    out.spaced_runs.push_back(' ');
    copied = words[j - 1].end;
    i = j;
  }
  if (copied == 0) {
    out.normalized = std::move(text);
  } else {
    out.normalized.append(text, copied);
  }
  return out;
}

FoldedText fold(std::string_view input) {
  // chat text is valid UTF-8; anything else is read with its bad bytes replaced
  std::string repaired;
  if (!text::is_valid_utf8(input)) {
    repaired = text::utf8_lossy(input);
    input = repaired;
  }
  const std::string lowered = text::to_lower(nfkc(input));
  const LookAlikes& alikes = look_alikes();
  std::string out;
  out.reserve(lowered.size());
  for (std::size_t i = 0; i < lowered.size();) {
    const char32_t c = text::next_code_point(lowered, i);
    if (is_white_space(c)) {
      if (out.empty() || out.back() != ' ') out.push_back(' ');
    } else if (c == U'-' || c == U'.' || c == U'_') {
    } else if (c == U'@') {
      out.push_back('a');
    } else if (c == U'$') {
      out.push_back('s');
    } else if (const char letter = leet_letter(c); letter != 0 && !out.empty() && is_ascii_letter(out.back())) {
      out.push_back(letter);
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (is_invisible(c)) {
    } else if (const char ascii = alikes.ascii_for(c); ascii != 0) {
      out.push_back(ascii);
    } else {
      append_utf8(out, c);
    }
  }
  return join_spaced_letters(std::move(out));
}

}  // namespace

std::string_view to_string(ContentFilterLevel level) {
  switch (level) {
    case ContentFilterLevel::Off: return "Off";
    case ContentFilterLevel::Moderate: return "Moderate";
    case ContentFilterLevel::Strict: return "Strict";
  }
  return "Strict";
}

ContentFilterLevel level_from_text(std::string_view text) {
  if (text == "off") return ContentFilterLevel::Off;
  if (text == "moderate") return ContentFilterLevel::Moderate;
  return ContentFilterLevel::Strict;
}

std::string normalize_text(std::string_view input) { return fold(input).normalized; }

bool matches_term(std::string_view text, std::string_view term) {
  if (term.empty() || term.size() > text.size()) return false;
  if (term.size() > 5 || term.find(' ') != std::string_view::npos) return text.find(term) != std::string_view::npos;
  auto open_at = [&](std::size_t at) { return at >= text.size() || !is_ascii_alnum(text[at]); };
  for (std::size_t at = text.find(term); at != std::string_view::npos; at = text.find(term, at + 1)) {
    if (at != 0 && !open_at(at - 1)) continue;
    const std::size_t end = at + term.size();
    // the word itself or its plural ("beers", "bitches")
    if (open_at(end)) return true;
    if (end < text.size() && text[end] == 's' && open_at(end + 1)) return true;
    if (text.substr(end, 2) == "es" && open_at(end + 2)) return true;
  }
  return false;
}

bool contains_phrase(std::string_view normalized, std::string_view space_free, std::string_view phrase) {
  if (matches_term(normalized, phrase)) return true;
  if (phrase.find(' ') == std::string_view::npos) return matches_term(space_free, phrase);
  return matches_term(space_free, without_spaces(phrase));
}

ContentCheckResult check_content(ContentFilterLevel level, std::string_view text) {
  ContentCheckResult result;
  result.level = level;
  if (level == ContentFilterLevel::Off) return result;
  const FoldedText folded = fold(text);
  const std::string& normalized = folded.normalized;
  const std::string space_free = without_spaces(normalized);
  const std::string_view which = level == ContentFilterLevel::Strict ? "strict" : "moderate";
  auto blocked = [&](std::string_view phrase) {
    result.allowed = false;
    result.reason = fmt::format("Content blocked by {} filter: matched '{}'", which, phrase);
    return result;
  };
  // inside a run of spaced letters a term counts anywhere: the run may have
  // taken in a neighbouring single letter ("a b e e r")
  auto listed = [&](std::string_view phrase) {
    if (contains_phrase(normalized, space_free, phrase)) return true;
    if (folded.spaced_runs.empty()) return false;
    return folded.spaced_runs.find(phrase.find(' ') == std::string_view::npos ? std::string(phrase)
                                                                              : without_spaces(phrase)) !=
           std::string::npos;
  };
  for (std::string_view phrase : kModerateBlocklist) {
    if (listed(phrase)) return blocked(phrase);
  }
  if (level == ContentFilterLevel::Strict) {
    for (std::string_view phrase : kStrictBlocklist) {
      if (listed(phrase)) return blocked(phrase);
    }
  }
  return result;
}

}  // namespace corvanta::daemon::content_filter
