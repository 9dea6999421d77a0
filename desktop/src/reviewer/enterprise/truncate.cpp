#include "reviewer/enterprise/truncate.h"

#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"

namespace corvanta::desktop::reviewer::enterprise {

std::string truncate_message(std::string_view text, std::size_t limit) {
  // a foreign library's text that is not UTF-8 gets U+FFFD for each bad byte
  const std::string valid = text::is_valid_utf8(text) ? std::string(text) : text::utf8_lossy(text);
  std::size_t i = 0;
  for (std::size_t n = 0; n < limit && i < valid.size(); ++n) text::next_code_point(valid, i);
  return valid.substr(0, i);
}

}  // namespace corvanta::desktop::reviewer::enterprise
