#pragma once
// The content filter of kid and supervised accounts: a pure function of a
// strictness level and a text. Moderate blocks a short list of hacking
// phrases; Strict blocks those and a long list of terms unfit for children.
// The text is folded first, so that compatibility forms, look-alike
// letters of other scripts, digits and symbols for letters, separators
// between letters, invisible characters, case, spacing and plurals do not
// get past it. Folding and matching are linear in the text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::daemon::content_filter {

enum class ContentFilterLevel : std::uint8_t { Off = 0, Moderate = 1, Strict = 2 };

// "Off", "Moderate", "Strict".
std::string_view to_string(ContentFilterLevel level);

// The level a parent's text names: "off" Off, "moderate" Moderate, any
// other text Strict (so a misspelt or unknown level never loosens the
// filter). Exact, case-sensitive text.
ContentFilterLevel level_from_text(std::string_view text);

struct ContentCheckResult {
  bool allowed = true;
  ContentFilterLevel level = ContentFilterLevel::Off;
  // The block message; present exactly when the text is not allowed.
  std::optional<std::string> reason;
};

// The verdict on `text` at `level`: the first listed phrase found in the
// folded text, or in it without spaces, or in a run of single letters that
// the folding joined ("a b e e r"). A phrase of at most 5 bytes without a
// space counts only as a whole word (or a whole run) or one of its listed
// plural forms: "class", "c l a s s" and "bamboo shoots" pass. Never fails;
// an empty text passes.
ContentCheckResult check_content(ContentFilterLevel level, std::string_view text);

// The verdict on a text that arrives in pieces (a streamed reply): after
// any piece, check() gives what check_content gives for all pieces so far.
// A check reads only the text added since the last one and a short stretch
// before it: the folded text whose folding is settled is matched once, with
// an overlap of the longest phrase, and only its end that later text may
// still change (the characters after the last place where folding can be
// cut, the words after the last word that ends a run of single letters) is
// folded again. Linear in the text for all but runs of single letters,
// separators or combining marks, which are folded again at each check
// while they last.
class StreamedContentCheck {
 public:
  explicit StreamedContentCheck(ContentFilterLevel level);
  ~StreamedContentCheck();
  StreamedContentCheck(StreamedContentCheck&&) noexcept;
  StreamedContentCheck& operator=(StreamedContentCheck&&) noexcept;

  void add(std::string_view piece);
  ContentCheckResult check();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The folded form matched against: the text in NFKC ("ＢＥＥＲ" is "BEER"),
// lower-cased with the full Unicode mapping; then white space runs become
// one space, "-", "." and "_" and every invisible character (general
// category Cf and the other default-ignorable ones) are dropped, "@" is "a"
// and "$" is "s", the digits 0 1 3 4 5 7 read as o i e a s t right after an
// ASCII letter, and a character whose confusable skeleton is that of an
// ASCII letter or digit is that one (the Cyrillic "е" is "e"). Last, three
// or more single ASCII letters with only separators between them are
// joined ("b e e r", "b*e*e*r" give "beer").
std::string normalize_text(std::string_view text);

}  // namespace corvanta::daemon::content_filter
