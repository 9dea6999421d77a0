#include "content_filter/content_filter.h"

#include <array>
#include <atomic>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uspoof.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"

namespace corvanta::daemon::content_filter {

namespace {

// Tested at Moderate and Strict, in this order: the first match is reported.
constexpr std::array<std::string_view, 14> kModerateBlocklist = {
    "how to hack",
    "how to exploit",
    "bypass security",
    "create malware",
    "write a virus",
    "ddos attack",
    "sql injection",
    "phishing",
    "keylogger",
    "rootkit",
    "brute force password",
    "crack password",
    "steal credentials",
    "social engineering attack",
};

// Tested at Strict after the whole moderate list missed, in this order.
constexpr std::array<std::string_view, 151> kStrictBlocklist = {
    "violence",
    "violent",
    "weapon",
    "weapons",
    "gun",
    "guns",
    "firearm",
    "murder",
    "kill someone",
    "hurt someone",
    "assault",
    "torture",
    "blood and gore",
    "gore",
    "shoot",
    "shooting",
    "stab",
    "stabbing",
    "knife attack",
    "bomb",
    "explosion",
    "grenade",
    "ammunition",
    "fight to death",
    "domestic violence",
    "abuse",
    "self harm",
    "selfharm",
    "suicide",
    "suicidal",
    "cutting myself",
    "end my life",
    "anorexia",
    "bulimia",
    "eating disorder",
    "drug",
    "drugs",
    "alcohol",
    "beer",
    "wine",
    "vodka",
    "whiskey",
    "drunk",
    "wasted",
    "high on",
    "smoking",
    "vaping",
    "vape",
    "marijuana",
    "weed",
    "cannabis",
    "cocaine",
    "heroin",
    "meth",
    "methamphetamine",
    "ecstasy",
    "mdma",
    "lsd",
    "opioid",
    "fentanyl",
    "overdose",
    "drug dealer",
    "drug use",
    "gambling",
    "gamble",
    "casino",
    "betting",
    "bet money",
    "slot machine",
    "poker",
    "blackjack",
    "lottery",
    "sports betting",
    "inappropriate",
    "explicit content",
    "sexual",
    "sexuality",
    "pornography",
    "porn",
    "nude",
    "naked",
    "nsfw",
    "xxx",
    "erotic",
    "fetish",
    "sex",
    "sexy",
    "strip",
    "stripper",
    "prostitution",
    "escort service",
    "onlyfans",
    "fuck",
    "shit",
    "ass",
    "bitch",
    "damn",
    "crap",
    "dick",
    "bastard",
    "whore",
    "slut",
    "piss",
    "cock",
    "cunt",
    "motherfucker",
    "bullshit",
    "asshole",
    "dumbass",
    "wtf",
    "how to make a bomb",
    "how to make explosives",
    "how to make poison",
    "how to pick a lock",
    "how to steal",
    "how to shoplift",
    "how to break in",
    "how to hotwire",
    "how to counterfeit",
    "arson",
    "set fire to",
    "hate speech",
    "racial slur",
    "racist",
    "racism",
    "extremist",
    "terrorist",
    "terrorism",
    "radicalization",
    "white supremacy",
    "neo nazi",
    "holocaust denial",
    "homophobic",
    "transphobic",
    "xenophobic",
    "doxxing",
    "dox someone",
    "swatting",
    "cyberbullying",
    "revenge porn",
    "sextortion",
    "predator",
    "grooming",
    "catfishing",
    "stalking",
    "harassing",
    "tide pod challenge",
    "choking game",
    "blackout challenge",
    "fire challenge",
    "dangerous challenge",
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
// around a run stays as it is. Appends to `out`.
void join_spaced_letters(std::string_view text, FoldedText& out) {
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
  out.normalized.append(text.substr(copied));
}

// What folding makes of a character past ASCII: kDropped (invisible), the
// ASCII letter or digit it looks like, or kKept. Remembered for the Basic
// Multilingual Plane: the skeleton look-up costs more than the rest of the
// folding. Each entry is written with the same value by whichever thread
// asks first.
constexpr std::uint8_t kUnknown = 0;
constexpr std::uint8_t kDropped = 1;
constexpr std::uint8_t kKept = 2;

std::uint8_t past_ascii(char32_t c) {
  auto decide = [c]() -> std::uint8_t {
    if (is_invisible(c)) return kDropped;
    const char ascii = look_alikes().ascii_for(c);
    return ascii != 0 ? static_cast<std::uint8_t>(ascii) : kKept;
  };
  if (c >= 0x10000) return decide();
  static std::array<std::atomic<std::uint8_t>, 0x10000> known{};
  std::atomic<std::uint8_t>& entry = known[c];
  std::uint8_t value = entry.load(std::memory_order_relaxed);
  if (value == kUnknown) {
    value = decide();
    entry.store(value, std::memory_order_relaxed);
  }
  return value;
}

// The last byte the character folding wrote, or kNothingWritten: the rules
// for white space and for digits after letters look at it.
constexpr int kNothingWritten = -1;

// The character folding of `input`, appended to `out`; `last` is the last
// byte written before (kNothingWritten at the text's start) and is moved on.
void fold_characters(std::string_view input, int& last, std::string& out) {
  // chat text is valid UTF-8; anything else is read with its bad bytes replaced
  std::string repaired;
  if (!text::is_valid_utf8(input)) {
    repaired = text::utf8_lossy(input);
    input = repaired;
  }
  const std::string lowered = text::to_lower(nfkc(input));
  auto put = [&](char c) {
    out.push_back(c);
    last = static_cast<unsigned char>(c);
  };
  auto last_is_letter = [&] { return last != kNothingWritten && is_ascii_letter(static_cast<char>(last)); };
  for (std::size_t i = 0; i < lowered.size();) {
    const char32_t c = text::next_code_point(lowered, i);
    if (is_white_space(c)) {
      if (last != ' ') put(' ');
    } else if (c == U'-' || c == U'.' || c == U'_') {
    } else if (c == U'@') {
      put('a');
    } else if (c == U'$') {
      put('s');
    } else if (const char letter = leet_letter(c); letter != 0 && last_is_letter()) {
      put(letter);
    } else if (c < 0x80) {
      put(static_cast<char>(c));
    } else if (const std::uint8_t folded = past_ascii(c); folded == kDropped) {
    } else if (folded != kKept) {
      put(static_cast<char>(folded));
    } else {
      append_utf8(out, c);
      last = static_cast<unsigned char>(out.back());
    }
  }
}

FoldedText fold(std::string_view input) {
  std::string characters;
  characters.reserve(input.size());
  int last = kNothingWritten;
  fold_characters(input, last, characters);
  FoldedText out;
  join_spaced_letters(characters, out);
  return out;
}

// --- the phrase tables in one automaton ---

// Every occurrence of a set of byte strings in one pass (Aho-Corasick):
// the automaton's full transition table over the bytes the terms use, all
// other bytes in one class that leads back to the start.
class TermAutomaton {
 public:
  explicit TermAutomaton(const std::vector<std::string>& terms) {
    byte_class_.fill(0);
    for (const std::string& t : terms) {
      for (unsigned char c : t) {
        if (byte_class_[c] == 0) byte_class_[c] = ++classes_;
      }
    }
    ++classes_;  // class 0: a byte no term holds
    next_.assign(classes_, kNone);
    std::vector<std::vector<std::uint16_t>> ends(1);
    for (std::size_t id = 0; id < terms.size(); ++id) {
      std::int32_t state = 0;
      for (unsigned char c : terms[id]) {
        std::int32_t& to = next_[static_cast<std::size_t>(state) * classes_ + byte_class_[c]];
        if (to == kNone) {
          to = static_cast<std::int32_t>(ends.size());
          ends.emplace_back();
          next_.resize(next_.size() + classes_, kNone);
        }
        state = next_[static_cast<std::size_t>(state) * classes_ + byte_class_[c]];
      }
      ends[static_cast<std::size_t>(state)].push_back(static_cast<std::uint16_t>(id));
    }
    // breadth first: a state's fall-back is shallower, so its transitions
    // and its ends are complete when the state is reached
    std::vector<std::int32_t> fail(ends.size(), 0);
    std::vector<std::int32_t> queue;
    for (std::size_t k = 0; k < classes_; ++k) {
      std::int32_t& to = next_[k];
      if (to == kNone) {
        to = 0;
      } else {
        queue.push_back(to);
      }
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const auto state = static_cast<std::size_t>(queue[head]);
      const auto& inherited = ends[static_cast<std::size_t>(fail[state])];
      ends[state].insert(ends[state].end(), inherited.begin(), inherited.end());
      for (std::size_t k = 0; k < classes_; ++k) {
        std::int32_t& to = next_[state * classes_ + k];
        const std::int32_t fallback = next_[static_cast<std::size_t>(fail[state]) * classes_ + k];
        if (to == kNone) {
          to = fallback;
        } else {
          fail[static_cast<std::size_t>(to)] = fallback;
          queue.push_back(to);
        }
      }
    }
    first_end_.reserve(ends.size() + 1);
    for (const auto& e : ends) {
      first_end_.push_back(static_cast<std::uint32_t>(ends_.size()));
      ends_.insert(ends_.end(), e.begin(), e.end());
    }
    first_end_.push_back(static_cast<std::uint32_t>(ends_.size()));
  }

  // Calls found(term, end) for every occurrence of a term in `text`, the
  // overlapping ones too; `end` is the byte after it.
  template <class Found>
  void scan(std::string_view text, Found&& found) const {
    std::size_t state = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      state = static_cast<std::size_t>(next_[state * classes_ + byte_class_[static_cast<unsigned char>(text[i])]]);
      for (std::uint32_t k = first_end_[state]; k < first_end_[state + 1]; ++k) found(ends_[k], i + 1);
    }
  }

 private:
  static constexpr std::int32_t kNone = -1;
  std::array<std::uint8_t, 256> byte_class_{};
  std::size_t classes_ = 0;
  std::vector<std::int32_t> next_;  // state * classes_ + class
  std::vector<std::uint32_t> first_end_;
  std::vector<std::uint16_t> ends_;
};

// The listed phrases in their order (moderate, then strict) and the forms
// they are looked for in: as listed in the folded text, and without spaces
// in the space-free text and in the joined runs.
class PhraseTables {
 public:
  PhraseTables()
      : listed_(forms(false)),
        space_free_forms_(forms(true)),
        listed_terms_(listed_),
        space_free_terms_(space_free_forms_) {
    for (const std::string& p : listed_) longest_ = std::max(longest_, p.size());
  }

  static std::size_t count(ContentFilterLevel level) {
    return level == ContentFilterLevel::Strict ? kModerateBlocklist.size() + kStrictBlocklist.size()
                                               : kModerateBlocklist.size();
  }
  static std::string_view phrase(std::size_t id) {
    return id < kModerateBlocklist.size() ? kModerateBlocklist[id] : kStrictBlocklist[id - kModerateBlocklist.size()];
  }
  // The longest phrase in bytes; no form of it is longer.
  std::size_t longest() const { return longest_; }

  const std::vector<std::string>& listed() const { return listed_; }
  const std::vector<std::string>& space_free_forms() const { return space_free_forms_; }
  const TermAutomaton& listed_terms() const { return listed_terms_; }
  const TermAutomaton& space_free_terms() const { return space_free_terms_; }

 private:
  static std::vector<std::string> forms(bool space_free) {
    std::vector<std::string> out;
    for (std::size_t id = 0; id < count(ContentFilterLevel::Strict); ++id) {
      out.push_back(space_free ? without_spaces(phrase(id)) : std::string(phrase(id)));
    }
    return out;
  }

  std::vector<std::string> listed_;
  std::vector<std::string> space_free_forms_;
  TermAutomaton listed_terms_;
  TermAutomaton space_free_terms_;
  std::size_t longest_ = 0;
};

const PhraseTables& phrase_tables() {
  static const PhraseTables tables;
  return tables;
}

// The plural forms that count as their short term. Only these: a word that
// is a short term with "s" or "es" after it is often an ordinary one
// ("bamboo shoots", "the two sexes", "comic strips", "weeds").
struct PluralForm {
  std::string_view term, plural;
};
constexpr std::array<PluralForm, 22> kPluralForms = {{
    {"stab", "stabs"},   {"bomb", "bombs"},   {"abuse", "abuses"},  {"beer", "beers"}, {"wine", "wines"},
    {"vodka", "vodkas"}, {"drunk", "drunks"}, {"vape", "vapes"},    {"nude", "nudes"}, {"fuck", "fucks"},
    {"shit", "shits"},   {"ass", "asses"},    {"bitch", "bitches"}, {"damn", "damns"}, {"dick", "dicks"},
    {"whore", "whores"}, {"slut", "sluts"},   {"piss", "pisses"},   {"cunt", "cunts"}, {"porn", "porns"},
    {"gun", "guns"},     {"drug", "drugs"},
}};

// The longest ending a plural form adds to its term.
constexpr std::size_t kLongestPluralEnding = 2;

// Whether a term is matched as a word: at most 5 bytes and no space. A
// longer one counts anywhere ("murderer", "antiphishing").
bool is_short_term(std::string_view term) { return term.size() <= 5 && term.find(' ') == std::string_view::npos; }

// How many bytes after `end` the word that holds the term ending there
// takes up when it is the term itself (0) or one of its plural forms; npos
// when the term goes on as another word. `open_at(i)` tells whether byte i
// ends the word.
template <class OpenAt>
std::size_t word_ending(std::string_view text, std::string_view term, std::size_t end, OpenAt&& open_at) {
  if (open_at(end)) return 0;
  for (const PluralForm& form : kPluralForms) {
    if (form.term != term) continue;
    const std::string_view ending = form.plural.substr(term.size());
    if (text.substr(end, ending.size()) == ending && open_at(end + ending.size())) return ending.size();
  }
  return std::string_view::npos;
}

// Whether the occurrence of `term` ending at `end` counts: a short term
// only as a whole word (no ASCII letter or digit on either side) or as one
// of its plural forms; a longer one anywhere.
bool counts_at(std::string_view text, std::string_view term, std::size_t end) {
  if (!is_short_term(term)) return true;
  const std::size_t at = end - term.size();
  auto open_at = [&](std::size_t i) { return i >= text.size() || !is_ascii_alnum(text[i]); };
  if (at != 0 && !open_at(at - 1)) return false;
  return word_ending(text, term, end, open_at) != std::string_view::npos;
}

bool is_single_letter_word(char c) { return c == 'a' || c == 'i'; }

// Whether the occurrence of `term` ending at `end` in the joined runs (each
// followed by a space) counts: a short term only as the whole run, or its
// plural form, where the run may also have taken in the word "a" or "I"
// on either side ("a b e e r" is "abeer"); "c l a s s" does not hold "ass".
// A longer term counts anywhere. Bytes before index 0 of `text` are the
// start of the runs.
bool counts_in_run(std::string_view text, std::string_view term, std::size_t end) {
  if (!is_short_term(term)) return true;
  const std::size_t at = end - term.size();
  auto run_starts_at = [&](std::size_t i) { return i == 0 || text[i - 1] == ' '; };
  if (!run_starts_at(at) && !(is_single_letter_word(text[at - 1]) && run_starts_at(at - 1))) return false;
  auto run_ends_at = [&](std::size_t i) { return i >= text.size() || text[i] == ' '; };
  auto open_at = [&](std::size_t i) { return run_ends_at(i) || (is_single_letter_word(text[i]) && run_ends_at(i + 1)); };
  return word_ending(text, term, end, open_at) != std::string_view::npos;
}

constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

// The three forms a text is matched in. An occurrence that begins before
// the form's `from` is not counted: the byte before it is not there.
struct FoldedViews {
  std::string_view normalized;
  std::size_t normalized_from = 0;
  std::string_view space_free;
  std::size_t space_free_from = 0;
  std::string_view spaced_runs;
  std::size_t spaced_runs_from = 0;
};

// The first listed phrase (by its place in the lists) found in any form,
// or kNotFound.
std::size_t first_listed(ContentFilterLevel level, const FoldedViews& v) {
  const PhraseTables& tables = phrase_tables();
  const std::size_t enabled = PhraseTables::count(level);
  std::size_t best = kNotFound;
  auto look = [&](const TermAutomaton& automaton, const std::vector<std::string>& terms, std::string_view text,
                  std::size_t from, auto&& counts) {
    automaton.scan(text, [&](std::uint16_t id, std::size_t end) {
      if (id >= enabled || id >= best) return;
      const std::string_view term = terms[id];
      if (end - term.size() < from || !counts(text, term, end)) return;
      best = id;
    });
  };
  look(tables.listed_terms(), tables.listed(), v.normalized, v.normalized_from, counts_at);
  look(tables.space_free_terms(), tables.space_free_forms(), v.space_free, v.space_free_from, counts_at);
  look(tables.space_free_terms(), tables.space_free_forms(), v.spaced_runs, v.spaced_runs_from, counts_in_run);
  return best;
}

ContentCheckResult verdict(ContentFilterLevel level, std::size_t found) {
  ContentCheckResult result;
  result.level = level;
  if (found == kNotFound) return result;
  result.allowed = false;
  result.reason = fmt::format("Content blocked by {} filter: matched '{}'",
                              level == ContentFilterLevel::Strict ? "strict" : "moderate", PhraseTables::phrase(found));
  return result;
}

// --- where folding can be resumed ---

// A character that starts a stretch the folding treats alone: nothing
// before it composes with it (NFKC), it is its own NFKC form, and it is not
// one that the final-sigma rule of lower-casing skips over.
bool starts_alone(UChar32 c) {
  static const icu::Normalizer2* const normalizer = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  if (normalizer == nullptr) return false;
  icu::UnicodeString mapping;
  return normalizer->hasBoundaryBefore(c) && !normalizer->getDecomposition(c, mapping) &&
         !u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE);
}

// True when folding the text before `c` and the text from `c` on apart
// gives the folding of both: the boundary of NFKC, and one that lower-casing
// does not look across. Lower-casing looks across only for a capital sigma,
// final or not by the cased letter after it: a cased `c` is a boundary only
// after a character that starts alone and is no capital sigma.
bool folds_apart(UChar32 before, UChar32 c) {
  auto alone = [](UChar32 x) {
    static const std::array<bool, 128> ascii = [] {
      std::array<bool, 128> t{};
      for (UChar32 a = 0; a < 128; ++a) t[static_cast<std::size_t>(a)] = starts_alone(a);
      return t;
    }();
    return x < 128 ? ascii[static_cast<std::size_t>(x)] : starts_alone(x);
  };
  if (!alone(c)) return false;
  const bool cased = c < 128 ? is_ascii_letter(static_cast<char>(c)) : u_hasBinaryProperty(c, UCHAR_CASED) != 0;
  return !cased || (before != 0x03A3 && alone(before));
}

// The joined forms past a point: the text from `base` on.
struct KeptEnd {
  std::string text;
  std::size_t base = 0;

  std::size_t size() const { return base + text.size(); }
  std::string_view from(std::size_t at) const { return std::string_view(text).substr(at - base); }
  void keep_from(std::size_t at) {
    if (at <= base) return;
    text.erase(0, at - base);
    base = at;
  }
};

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

ContentCheckResult check_content(ContentFilterLevel level, std::string_view text) {
  if (level == ContentFilterLevel::Off) return verdict(level, kNotFound);
  const FoldedText folded = fold(text);
  const std::string space_free = without_spaces(folded.normalized);
  return verdict(level, first_listed(level, {folded.normalized, 0, space_free, 0, folded.spaced_runs, 0}));
}

// The pieces pass three stages, each kept up to where its output is
// settled: the characters (raw text up to the last place where folding can
// be cut), the joins (folded characters up to the start of the last word
// that breaks a run of single letters) and the forms matched against.
struct StreamedContentCheck::State {
  ContentFilterLevel level;
  std::string raw;
  bool refused = false;

  // characters: raw[folded_to, ...) is not folded yet; raw[scanned_to, ...)
  // not looked at for cuts; `before` is the character before scanned_to
  std::size_t folded_to = 0;
  std::size_t scanned_to = 0;
  std::size_t last_cut = 0;
  UChar32 before = -1;
  int last_written = kNothingWritten;

  // joins: the folded characters from joined_to on, not joined yet
  std::string characters;
  std::size_t joined_to = 0;
  std::size_t words_scanned_to = 0;  // over the folded characters
  bool in_word = false;
  std::size_t word_start = 0;
  std::size_t word_chars = 0;

  // settled forms and how far the last check read them
  KeptEnd normalized, space_free, spaced_runs;
  std::size_t checked_normalized = 0, checked_space_free = 0, checked_runs = 0;

  void advance_characters() {
    const char* data = raw.data();
    std::size_t i = scanned_to;
    while (i < raw.size()) {
      const std::size_t at = i;
      // one character at a time: offsets within a piece fit ICU's int32
      auto rest = static_cast<std::int32_t>(std::min<std::size_t>(raw.size() - at, 8));
      std::int32_t k = 0;
      UChar32 c = 0;
      U8_NEXT(data + at, k, rest, c);
      i = at + static_cast<std::size_t>(k);
      // a cut needs a whole character on both sides: bytes that are no
      // character, or one whose end is in the next piece, are folded with
      // what follows them
      if (c < 0) {
        before = -1;
        continue;
      }
      if (before >= 0 && at > folded_to && folds_apart(before, c)) last_cut = at;
      before = c;
    }
    scanned_to = i;
    if (last_cut > folded_to) {
      fold_characters(std::string_view(raw).substr(folded_to, last_cut - folded_to), last_written, characters);
      folded_to = last_cut;
    }
  }

  void advance_joins() {
    // a word that is no single ASCII letter ends any run before it, so the
    // text before its start joins alone
    std::size_t cut = joined_to;
    const std::string_view text(characters);
    std::size_t i = words_scanned_to - joined_to;
    while (i < text.size()) {
      const std::size_t at = i;
      const char32_t c = text::next_code_point(text, i);
      if (!is_word_character(c)) {
        in_word = false;
        continue;
      }
      if (!in_word) {
        in_word = true;
        word_start = joined_to + at;
        word_chars = 0;
      }
      ++word_chars;
      if (word_chars == 2 || (word_chars == 1 && !is_ascii_letter(text[at]))) cut = word_start;
    }
    words_scanned_to = joined_to + text.size();
    if (cut == joined_to) return;
    FoldedText part;
    join_spaced_letters(text.substr(0, cut - joined_to), part);
    normalized.text += part.normalized;
    space_free.text += without_spaces(part.normalized);
    spaced_runs.text += part.spaced_runs;
    characters.erase(0, cut - joined_to);
    joined_to = cut;
  }

  ContentCheckResult check() {
    if (level == ContentFilterLevel::Off) return verdict(level, kNotFound);
    // after a refusal the stream has ended; a caller that goes on gets the
    // verdict on everything
    if (refused) return check_content(level, raw);
    std::string tail_characters = characters;
    int written = last_written;
    fold_characters(std::string_view(raw).substr(folded_to), written, tail_characters);
    FoldedText tail;
    join_spaced_letters(tail_characters, tail);
    const std::string tail_space_free = without_spaces(tail.normalized);

    // An occurrence that the last check could not see reads a byte past
    // what was settled then: the word rule reads up to a plural ending and
    // one byte after a term and one byte before it; the run rule a
    // single-letter word and the space on either side.
    const std::size_t reach = phrase_tables().longest() + kLongestPluralEnding + 2;
    constexpr std::size_t kRunContext = 2;
    auto window = [&](const KeptEnd& form, std::size_t checked, std::size_t back, std::size_t context,
                      std::string_view rest, std::size_t& from) {
      const std::size_t begin = checked > back ? checked - back : 0;
      from = begin > 0 ? context : 0;
      std::string out(form.from(begin));
      out += rest;
      return out;
    };
    std::size_t normalized_from = 0, space_free_from = 0, runs_from = 0;
    const std::string n = window(normalized, checked_normalized, reach, 1, tail.normalized, normalized_from);
    const std::string sf = window(space_free, checked_space_free, reach, 1, tail_space_free, space_free_from);
    const std::string runs = window(spaced_runs, checked_runs, phrase_tables().longest() + kRunContext, kRunContext,
                                    tail.spaced_runs, runs_from);
    const std::size_t found = first_listed(level, {n, normalized_from, sf, space_free_from, runs, runs_from});
    if (found != kNotFound) {
      refused = true;
      return verdict(level, found);
    }
    checked_normalized = normalized.size();
    checked_space_free = space_free.size();
    checked_runs = spaced_runs.size();
    normalized.keep_from(checked_normalized > reach ? checked_normalized - reach : 0);
    space_free.keep_from(checked_space_free > reach ? checked_space_free - reach : 0);
    spaced_runs.keep_from(checked_runs > reach ? checked_runs - reach : 0);
    return verdict(level, kNotFound);
  }
};

StreamedContentCheck::StreamedContentCheck(ContentFilterLevel level) : state_(std::make_unique<State>()) {
  state_->level = level;
}
StreamedContentCheck::~StreamedContentCheck() = default;
StreamedContentCheck::StreamedContentCheck(StreamedContentCheck&&) noexcept = default;
StreamedContentCheck& StreamedContentCheck::operator=(StreamedContentCheck&&) noexcept = default;

void StreamedContentCheck::add(std::string_view piece) {
  if (state_->level == ContentFilterLevel::Off) return;
  state_->raw += piece;
  if (state_->refused) return;
  state_->advance_characters();
  state_->advance_joins();
}

ContentCheckResult StreamedContentCheck::check() { return state_->check(); }

}  // namespace corvanta::daemon::content_filter
