#pragma once
// Web pages as the web_fetch tool reads them.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvanta::sidekick::tools::web {

// The body's readable text: every stretch from "<" to the next ">" gives
// one space, runs of Unicode white space collapse to one space, and both
// ends are trimmed. Entities and script or style contents are kept as they
// are. `body` is valid UTF-8.
std::string html_to_text(std::string_view body);

// `body` decoded from the charset that `content_type` names (UTF-8 when it
// names none or one that is not known), bad sequences replaced by U+FFFD.
std::string decode_body(std::string_view body, std::string_view content_type);

// The largest body web_fetch reads: CORVANTA_WEB_FETCH_MAX_BYTES when it is
// a positive whole number, else 10 MiB.
std::size_t max_fetch_bytes();

// Whether an address is one a fetch may not reach: link-local
// (169.254.0.0/16, fe80::/10) and the cloud metadata services.
bool is_refused_address(std::string_view address);

}  // namespace corvanta::sidekick::tools::web
