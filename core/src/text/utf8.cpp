#include "corvanta/text/utf8.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstdint>
#include <system_error>

#include "corvanta/files/files.h"
#include "corvanta/text/utf8_sequence.h"

namespace corvanta::text {
namespace {

std::size_t sequence_length(std::string_view text, std::size_t i) { return utf8_sequence_length(text, i); }

// The code point at text[i] and its length in `len`. A byte that starts no
// valid sequence (a stray continuation byte, a sequence cut by the end of
// the text) is one character of its own, U+FFFD: readers of outside bytes
// step through any text and never past its end.
char32_t decode(std::string_view text, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(text[i]);
  len = sequence_length(text, i);
  if (len == 0) return len = 1, U'\uFFFD';
  if (len == 1) return c;
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return cp;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = sequence_length(text, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // a continuation byte (10xxxxxx) at the cut belongs to the character before it
  while (max_bytes > 0 && (static_cast<unsigned char>(text[max_bytes]) & 0xC0) == 0x80) --max_bytes;
  return text.substr(0, max_bytes);
}

std::string cut_outside_text(std::string_view text, std::size_t max_bytes) {
  const bool whole = text.size() <= max_bytes;
  std::string kept = utf8_lossy(whole ? text : utf8_prefix(text, max_bytes));
  bool cut = !whole;
  // the replacement characters may make the kept part longer than its bytes were
  if (kept.size() > max_bytes) {
    kept.resize(utf8_prefix(kept, max_bytes).size());
    cut = true;
  }
  if (cut) kept += fmt::format("\u2026 (cut, {} bytes)", text.size());
  return kept;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len;
    if (!is_white_space(decode(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // step back over continuation bytes to the start of the last character
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t len;
    // a character that does not reach the end leaves stray bytes after it
    if (!is_white_space(decode(text, start, len)) || start + len != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_begin = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    const bool blank = is_white_space(decode(text, i, len));
    if (blank && word_begin != std::string_view::npos) {
      words.push_back(text.substr(word_begin, i - word_begin));
      word_begin = std::string_view::npos;
    } else if (!blank && word_begin == std::string_view::npos) {
      word_begin = i;
    }
    i += len;
  }
  if (word_begin != std::string_view::npos) words.push_back(text.substr(word_begin));
  return words;
}

std::string read_utf8_file(const std::filesystem::path& path) {
  std::string text = files::read_regular(path);
  if (!is_valid_utf8(text)) {
    throw std::system_error(EILSEQ, std::generic_category(), "stream did not contain valid UTF-8");
  }
  return text;
}

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

EnvNumber env_whole_number(const char* name, std::uint64_t min, std::uint64_t max) {
  EnvNumber out;
  const auto text = utf8_env(name);
  if (!text) return out;
  std::uint64_t n = 0;
  const char* end = text->data() + text->size();
  const auto [p, ec] = std::from_chars(text->data(), end, n);
  if (ec == std::errc{} && p == end && n >= min && n <= max) {
    out.value = n;
  } else {
    out.rejected = *text;
  }
  return out;
}

}  // namespace corvanta::text
