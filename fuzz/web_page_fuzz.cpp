// Any fetched page reads without a fault as web_fetch reads it: the input
// is the content type, a NUL, then the body. The decoded body is valid
// UTF-8, and so is its readable text, which has no white space at its ends
// and no two spaces in a row.
#include <cstddef>
#include <cstdint>
#include <string>

#include "corvanta/sidekick/tools/web.h"
#include "corvanta/text/utf8.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  namespace web = sidekick::tools::web;
  const auto [content_type, body] = fuzz::split_at_nul(fuzz::text_of(data, size));
  const std::string decoded = web::decode_body(body, content_type);
  fuzz::check(text::is_valid_utf8(decoded), "the decoded body is UTF-8");
  const std::string readable = web::html_to_text(decoded);
  fuzz::check(text::is_valid_utf8(readable), "the readable text is UTF-8");
  fuzz::check(readable.find("  ") == std::string::npos, "white space collapsed");
  fuzz::check(readable.empty() || (readable.front() != ' ' && readable.back() != ' '), "the ends trimmed");
  return 0;
}
