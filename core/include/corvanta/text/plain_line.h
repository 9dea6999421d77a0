#pragma once
// A text as one line a person reads: an agent's message or report (often
// Markdown, often several lines) shown where a screen has room for a line.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvanta::text {

// The first line of `text` that holds something, without the Markdown
// marks a reader would see as such (a heading's #, a quote's >, a list's
// bullet or number, **, __ and `), cut at a word to at most `max_bytes`
// bytes; " …" follows when anything was left out (a cut, or more lines).
// Empty for a text of white space only.
std::string plain_line(std::string_view text, std::size_t max_bytes = 200);

}  // namespace corvanta::text
