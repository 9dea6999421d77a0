#pragma once
// A fixed set of regular expressions compiled once into one alternation and
// asked only whether any of them matches anywhere in a text. PCRE2 in UTF
// and UCP mode: \s is any Unicode white space and \b a Unicode word
// boundary, so a no-break or em space between two words does not slip past.
// Each pattern sits in a group of its own, so a leading "(?i)" covers its
// pattern only. Every match runs under match and depth limits: one that
// needs more steps (a lazy ".*?" over a long text) is not found.

#include <initializer_list>
#include <memory>
#include <string_view>

namespace corvanta::text {

class PatternSet {
 public:
  // Throws std::logic_error naming `label` when a pattern does not compile.
  PatternSet(std::string_view label, std::initializer_list<std::string_view> patterns);
  ~PatternSet();
  PatternSet(const PatternSet&) = delete;
  PatternSet& operator=(const PatternSet&) = delete;

  bool matches(std::string_view text) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace corvanta::text
