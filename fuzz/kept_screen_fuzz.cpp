// Any kept picture of the screen passes the window's gate or is refused
// with a reason, without a fault, in time linear in its length: the input
// is read both as the picture's JSON and as its HTML alone. HTML that
// passes is whole: wrapped in an element it still passes (unless too deep then), and one more end
// tag or a '<' after it does not. A picture that passes has HTML that
// passes alone and is put into a page whole.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "assets/kept_screen.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta::desktop::assets;
  namespace fuzz = corvanta::fuzz;
  const std::string_view input = fuzz::text_of(data, size);
  const auto sheets = [](std::string_view key) -> std::optional<std::string> {
    if (key == "/assets/Chat-DCYSKZdD.css") return std::string(".chat{color:red}");
    if (key == "/assets/Ends-abcdefgh.css") return std::string("a{}</STYLE><b>");
    return std::nullopt;
  };
  const KeptGate gate = kept_screen_gate(input, sheets);
  fuzz::check(gate.screen.has_value() == gate.refused.empty(), "a picture or a reason");
  if (gate.screen) {
    fuzz::check(kept_html_refusal(gate.screen->html).empty(), "a picture's HTML passes alone");
    const std::string page = "<head></head><body><div id=\"root\"></div></body>";
    const std::string shown = with_kept_screen(page, *gate.screen, "N");
    fuzz::check(shown.find(gate.screen->html) != std::string::npos, "the picture is put in whole");
  }
  const std::string html(input);
  if (kept_html_refusal(html).empty()) {
    const auto nested = kept_html_refusal("<div>" + html + "</div>");
    fuzz::check(nested.empty() || nested == kKeptTooDeep, "passing HTML nests");
    fuzz::check(!kept_html_refusal(html + "</div>").empty(), "an end tag too many is refused");
    fuzz::check(!kept_html_refusal(html + "<").empty(), "a '<' that starts no tag is refused");
  }
  return 0;
}
