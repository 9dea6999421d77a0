#include "corvanta/text/quoted.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "corvanta/text/utf8.h"

namespace corvanta::text {

namespace {

// A character that a reader would not see as itself: separators other than
// the space, controls, format characters, surrogates, private-use and
// unassigned code points, and marks that join the character before them.
bool shown_escaped(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return true;
    default: return false;
  }
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      // one whole UTF-8 character; a byte that starts none is copied
      std::size_t next = i;
      UChar32 cp = 0;
      U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), next, text.size(), cp);
      if (cp < 0) {
        out += ch;
        continue;
      }
      if (shown_escaped(cp)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
      } else {
        out.append(text.substr(i, next - i));
      }
      i = next - 1;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string quoted_path(const std::filesystem::path& path) { return text::quoted(utf8_lossy(path.native())); }

}  // namespace corvanta::text
