#include "content_filter/content_filter.h"

#include <array>

#include <fmt/format.h>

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

std::string normalize_text(std::string_view input) {
  // chat text is valid UTF-8; anything else is read with its bad bytes replaced
  std::string repaired;
  if (!text::is_valid_utf8(input)) {
    repaired = text::utf8_lossy(input);
    input = repaired;
  }
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size();) {
    const char32_t c = text::next_code_point(input, i);
    if (is_white_space(c)) {
      if (out.empty() || out.back() != ' ') out.push_back(' ');
    } else if (c == U'-' || c == U'.' || c == U'_') {
    } else if (c == 0x200B || c == 0x200C || c == 0x200D || c == 0xFEFF) {
    } else if (c == U'@') {
      out.push_back('a');
    } else if (c == U'$') {
      out.push_back('s');
    } else if (const char letter = leet_letter(c); letter != 0 && !out.empty() && is_ascii_letter(out.back())) {
      out.push_back(letter);
    } else {
      append_utf8(out, c);
    }
  }
  return text::to_lower(out);
}

bool matches_term(std::string_view text, std::string_view term) {
  if (term.empty() || term.size() > text.size()) return false;
  if (term.size() > 5 || term.find(' ') != std::string_view::npos) return text.find(term) != std::string_view::npos;
  for (std::size_t at = text.find(term); at != std::string_view::npos; at = text.find(term, at + 1)) {
    const bool open_before = at == 0 || !is_ascii_alnum(text[at - 1]);
    const std::size_t end = at + term.size();
    const bool open_after = end == text.size() || !is_ascii_alnum(text[end]);
    if (open_before && open_after) return true;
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
  const std::string normalized = normalize_text(text);
  const std::string space_free = without_spaces(normalized);
  const std::string_view which = level == ContentFilterLevel::Strict ? "strict" : "moderate";
  auto blocked = [&](std::string_view phrase) {
    result.allowed = false;
    result.reason = fmt::format("Content blocked by {} filter: matched '{}'", which, phrase);
    return result;
  };
  for (std::string_view phrase : kModerateBlocklist) {
    if (contains_phrase(normalized, space_free, phrase)) return blocked(phrase);
  }
  if (level == ContentFilterLevel::Strict) {
    for (std::string_view phrase : kStrictBlocklist) {
      if (contains_phrase(normalized, space_free, phrase)) return blocked(phrase);
    }
  }
  return result;
}

}  // namespace corvanta::daemon::content_filter
