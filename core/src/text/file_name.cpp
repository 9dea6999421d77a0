/*
 * Turns file names, which may hold bytes that are not UTF-8, into text and back without loss.
 * file_name_text writes each byte that starts no valid sequence as U+0000 and two hexadecimal
 * digits, a mark no POSIX name can contain. file_name_bytes reverses this, then encodes its result
 * again and refuses a text that differs.
 */
#include "corvanta/text/file_name.h"

#include "corvanta/text/utf8_sequence.h"

namespace corvanta::text {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Lower case only, as the encoder writes it; "FF" is refused.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string file_name_text(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t len = utf8_sequence_length(name, i);
    if (len == 0) {
      const auto b = static_cast<unsigned char>(name[i]);
      out.push_back('\0');
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 0x0F]);
      ++i;
    } else {
      out.append(name.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::optional<std::string> file_name_bytes(std::string_view text, std::string* why) {
  if (text.find('\0') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\0') {
      out.push_back(text[i]);
      continue;
    }
    // A missing or bad first digit makes lo negative too, so one test covers both. U+0000 followed
    // by "ff" gives the byte 0xFF.
    const int hi = i + 2 < text.size() ? digit_value(text[i + 1]) : -1;
    const int lo = hi >= 0 ? digit_value(text[i + 2]) : -1;
    if (lo < 0) {
      if (why) *why = "U+0000 in a file name is followed by two lower-case hexadecimal digits";
      return std::nullopt;
    }
    out.push_back(static_cast<char>((hi << 4) | lo));
    i += 2;
  }
  // one spelling for each name: an escaped byte UTF-8 carries itself ("/"
  // or "é" written out) would let two texts name one file
  if (file_name_text(out) != text) {
    if (why) *why = "a byte written as U+0000 and two digits is one that starts no valid UTF-8 sequence";
    return std::nullopt;
  }
  return out;
}

}  // namespace corvanta::text
