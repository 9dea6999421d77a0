// Full case mapping through ICU's UnicodeString (root locale).

#include "corvanta/core/unicode_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace corvanta::core {

namespace {

// Decodes UTF-8 to UTF-16, maps the case in place and encodes it back; both public functions only
// fix the direction.
std::string mapped(std::string_view text, bool upper) {
  // Malformed UTF-8 becomes U+FFFD here, so such bytes are not preserved.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (upper) {
    // A Turkish default locale would turn "i" into "İ"; length can change too, as "ß" gives "SS".
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string to_lower_full(std::string_view text) { return mapped(text, false); }
std::string to_upper_full(std::string_view text) { return mapped(text, true); }

}  // namespace corvanta::core
