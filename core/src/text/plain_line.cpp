/*
 * Reduces marked-up text to a single plain line of bounded length. It takes the first line with
 * something left after its opening marks, backticks and doubled * or _ are removed. An ellipsis
 * shows that later text or the line's tail was left out.
 */
#include "corvanta/text/plain_line.h"

#include "corvanta/text/lines.h"
#include "corvanta/text/utf8.h"

namespace corvanta::text {

namespace {

// the line without the marks that open it: "## ", "> ", "- ", "* ", "+ ", "1. "
std::string_view without_opening_marks(std::string_view line) {
  // Repeats because marks nest: "> - 1. text" loses one mark a round and ends as "text".
  for (bool again = true; again;) {
    again = false;
    line = trim_unicode_whitespace(line);
    std::size_t n = 0;
    if (!line.empty() && (line[0] == '#' || line[0] == '>')) {
      while (n < line.size() && line[n] == line[0]) ++n;
    } else if (line.size() >= 2 && (line[0] == '-' || line[0] == '*' || line[0] == '+') && line[1] == ' ') {
      n = 1;
    } else {
      while (n < line.size() && line[n] >= '0' && line[n] <= '9') ++n;
      // The space is required, so "3.5 km" keeps its number.
      if (n == 0 || n + 1 >= line.size() || (line[n] != '.' && line[n] != ')') || line[n + 1] != ' ')
        n = 0;
      else
        ++n;
    }
    // Likewise "#tag" stays whole, as no space follows the mark.
    if (n > 0 && (n == line.size() || line[n] == ' ')) {
      line.remove_prefix(n);
      again = true;
    }
  }
  return line;
}

}  // namespace

std::string plain_line(std::string_view text, std::size_t max_bytes) {
  std::string line;
  bool more = false;
  for (std::string_view raw : split_lines(text)) {
    if (!line.empty()) {
      if (!trim_unicode_whitespace(raw).empty()) more = true;
      continue;
    }
    const std::string_view l = without_opening_marks(raw);
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (l[i] == '`') continue;
      if ((l[i] == '*' || l[i] == '_') && i + 1 < l.size() && l[i + 1] == l[i]) {
        ++i;
        continue;
      }
      line += l[i];
    }
    line = std::string(trim_unicode_whitespace(line));
  }
  // The limit covers the text alone; the ellipsis and its space add 4 bytes of UTF-8. With a limit
  // of 8, "hello world" is cut to "hello wo" and then to "hello".
  if (line.size() > max_bytes) {
    std::string_view cut = utf8_prefix(line, max_bytes);
    // at the last space of the cut, when the cut keeps a word or more
    const std::size_t space = cut.rfind(' ');
    if (space != std::string_view::npos && space > 0) cut = cut.substr(0, space);
    line = std::string(trim_unicode_whitespace(cut));
    more = true;
  }
  if (more && !line.empty()) line += " \u2026";
  return line;
}

}  // namespace corvanta::text
