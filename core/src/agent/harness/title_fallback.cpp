#include "corvanta/agent/harness/title_fallback.h"

#include "corvanta/redaction/secret_values.h"
#include "corvanta/text/utf8.h"

namespace corvanta::utils::title_generator {

std::string fallback_title(std::string_view message) {
  // Bytes that are not UTF-8 become U+FFFD first: the White_Space split needs valid text.
  std::string valid = text::is_valid_utf8(message) ? std::string(message) : text::utf8_lossy(message);
  std::vector<std::string_view> words = text::split_unicode_whitespace(valid);
  std::string flat;
  for (std::string_view w : words) {
    if (!flat.empty()) flat += ' ';
    flat += w;
  }
  if (flat.size() <= 50) return flat;
  std::size_t end = flat.find_first_of(".!?");
  // a sentence's end may be the first dot of a signed token: the part of a
  // held one the cut keeps goes, as the rest that would make it whole is gone
  if (end != std::string::npos && end <= 59) return redaction::redact_cut_end(flat.substr(0, end + 1));
  std::string title;
  for (std::string_view w : words) {
    if (title.size() + w.size() >= 47) break;
    if (!title.empty()) title += ' ';
    title += w;
  }
  title += "...";
  return title;
}

}  // namespace corvanta::utils::title_generator
