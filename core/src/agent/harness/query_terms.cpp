/*
 * Splits text into lower-case words of letters, digits and underscores, one by one through next or
 * all at once through query_terms, which keeps order and duplicates.
 */
#include "corvanta/agent/harness/query_terms.h"

#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::harness {

namespace {

bool is_word_char(char32_t c) { return c == U'_' || text::is_alphanumeric(c); }

}  // namespace

std::optional<std::string> QueryTerms::next() {
  while (pos_ < text_.size()) {
    // skip separators
    std::size_t start = pos_;
    std::size_t i = pos_;
    while (i < text_.size()) {
      // Decoding advances only the copy, so i still points at the word's first byte when the loop
      // stops.
      std::size_t at = i;
      if (is_word_char(text::next_code_point(text_, at))) break;
      i = at;
    }
    start = i;
    std::size_t end = start;
    while (end < text_.size()) {
      std::size_t at = end;
      if (!is_word_char(text::next_code_point(text_, at))) break;
      end = at;
    }
    pos_ = end;
    // The length is in bytes: "to" is skipped, "the" is kept.
    if (end - start > 2) return text::to_lower(text_.substr(start, end - start));
  }
  return std::nullopt;
}

std::vector<std::string> query_terms(std::string_view text) {
  std::vector<std::string> out;
  QueryTerms terms(text);
  while (auto t = terms.next()) out.push_back(std::move(*t));
  return out;
}

}  // namespace corvanta::agent::harness
