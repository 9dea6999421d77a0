#pragma once
// The search terms of a chat text, with which the repository map ranks a
// project's files: the runs of word characters (Unicode alphanumerics and
// "_") of three or more UTF-8 bytes, lower-cased, in text order, repeats
// kept.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::agent::harness {

// A lazy walk over the terms of a text; the text must outlive it.
//   QueryTerms terms(message);
//   while (auto t = terms.next()) ...
class QueryTerms {
 public:
  // `text` is UTF-8; a byte that starts no valid character separates terms.
  explicit QueryTerms(std::string_view text) : text_(text) {}
  // The next term, lower-cased with the full Unicode mapping; nullopt at the
  // end of the text.
  std::optional<std::string> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Every term of `text`, in order.
std::vector<std::string> query_terms(std::string_view text);

}  // namespace corvanta::agent::harness
