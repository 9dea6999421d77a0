/*
 * Supplies the text handling of the search: lower-casing, splitting into words and cutting a
 * snippet around a match. The tokenizer finds runs of letters and digits in the original text and
 * lower-cases each run separately, so its offsets refer to the caller's bytes. Lower-casing takes
 * a plain path for ASCII and uses ICU for the rest, returning the text unchanged when ICU cannot
 * do it.
 */
#include "search/text.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <memory>
#include <vector>

#include "corvanta/text/utf8.h"

namespace corvanta::daemon::search {

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// One case map per thread, opened on first use and closed when the thread ends, so no lock is
// needed. It is null when ICU could not open it.
UCaseMap* case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
  }();
  return map.get();
}

bool is_word_char(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const std::int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

}  // namespace

std::string lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  UCaseMap* map = case_map();
  // The limit keeps both sizes, the buffer's 16 spare bytes included, within the int32_t that ICU
  // takes.
  if (map == nullptr || text.size() > 0x3fffffff) return std::string(text);
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                           static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // Lower-casing can lengthen UTF-8 text. On overflow ICU returns the length it needs, so the
      // second attempt has a buffer that fits.
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(text);
}

// Calls emit for each word in order and returns false as soon as emit does. "Foo-bar" gives "foo"
// with 0 and 3, then "bar" with 4 and 7. The token view points into a buffer reused for the next
// word, so emit must copy what it keeps.
bool tokenize(std::string_view text,
              const std::function<bool(std::string_view token, std::size_t begin, std::size_t end)>& emit) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::int64_t n = static_cast<std::int64_t>(text.size());
  std::int64_t i = 0;
  std::int64_t run_begin = -1;
  std::string token;
  auto flush = [&](std::int64_t end) {
    if (run_begin < 0) return true;
    const std::size_t b = static_cast<std::size_t>(run_begin);
    const std::size_t e = static_cast<std::size_t>(end);
    run_begin = -1;
    // An overlong run is left out whole rather than shortened, and the scan goes on after it.
    if (e - b >= kMaxTokenBytes) return true;
    token = lower(text.substr(b, e - b));
    return emit(token, b, e);
  };
  while (i < n) {
    const std::int64_t at = i;
    const unsigned char byte = s[i];
    bool word;
    if (byte < 0x80) {
      ++i;
      word = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
    } else {
      UChar32 c;
      U8_NEXT(s, i, n, c);
      // U8_NEXT gives a negative value for malformed UTF-8, which therefore separates words like
      // punctuation does.
      word = c >= 0 && is_word_char(c);
    }
    if (word) {
      if (run_begin < 0) run_begin = at;
    } else if (!flush(at)) {
      return false;
    }
  }
  // A word that reaches the end of the text has no separator after it to close it.
  return flush(n);
}

std::string make_snippet(std::string_view body, std::string_view query) {
  const std::string lbody = lower(body);
  const std::string lquery = lower(query);
  std::size_t pos = std::string::npos;
  std::size_t matched = 0;
  for (std::string_view piece : text::split_unicode_whitespace(lquery)) {
    if (piece.empty()) continue;
    const std::size_t at = lbody.find(piece);
    // The earliest match of any piece wins. Without one, the snippet starts at the beginning of
    // the body.
    if (at != std::string::npos && (pos == std::string::npos || at < pos)) {
      pos = at;
      matched = piece.size();
    }
  }
  if (pos == std::string::npos) pos = 0;
  const std::size_t len = body.size();
  // Up to 60 bytes go before the match: in a 300-byte ASCII body with a match at 100, the window
  // starts at 40 and ends at 161, because the character at 160 is taken in whole.
  std::size_t start = pos >= 60 ? pos - 60 : 0;
  std::size_t end = std::min(len, start + 120);
  auto boundary = [&](std::size_t i) { return i >= len || (static_cast<unsigned char>(body[i]) & 0xC0) != 0x80; };
  // start: forward to the first character boundary at or after it
  while (start < len && !boundary(start)) ++start;
  if (start > len) start = len;
  // end: to the end of the last character beginning at or before it
  if (end < len) {
    std::size_t b = end;
    while (b > 0 && !boundary(b)) --b;
    std::size_t e = b + 1;
    while (e < len && !boundary(e)) ++e;
    end = e;
  }
  if (end < start) end = start;
  // the context starts and ends at a word: past the first blank of a cut
  // start, back to the last blank of a cut end, where the context keeps the
  // match (one long word is cut inside it, as before)
  auto blank = [&](std::size_t i) { return body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r'; };
  const std::size_t match_end = std::min(len, pos + matched);
  if (start > 0 && !blank(start - 1)) {
    for (std::size_t i = start; i < std::min(pos, end); ++i)
      if (blank(i)) {
        start = i + 1;
        break;
      }
  }
  if (end < len && !blank(end)) {
    // The lower bound keeps the end from moving into the match or before the start, so the length
    // taken below cannot wrap around.
    for (std::size_t i = end; i > std::max(match_end, start); --i)
      if (blank(i - 1)) {
        end = i - 1;
        break;
      }
  }
  std::string out;
  if (start > 0) out += "...";
  out.append(body.substr(start, end - start));
  if (end < len) out += "...";
  return out;
}

}  // namespace corvanta::daemon::search
