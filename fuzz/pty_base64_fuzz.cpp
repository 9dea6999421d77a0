// Any terminal input text decodes without a fault: a text that decodes is
// the canonical padded Base64 of its bytes (encoding them gives it back),
// one that does not is refused with its reason by both readers alike; and
// the input's own encoding decodes back to it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "corvanta/crypto/crypto.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  const std::string_view input = fuzz::text_of(data, size);
  std::string why;
  const std::optional<std::string> bytes = crypto::base64_decode(input, why);
  fuzz::check(bytes.has_value() == crypto::base64_decode(input).has_value(), "both readers agree");
  if (bytes) {
    fuzz::check(why.empty(), "no reason on success");
    fuzz::check(crypto::base64_encode(*bytes) == input, "only the canonical form decodes");
  } else {
    fuzz::check(!why.empty(), "a refusal says why");
  }
  const std::optional<std::string> back = crypto::base64_decode(crypto::base64_encode(input));
  fuzz::check(back && *back == input, "an encoding decodes back");
  return 0;
}
