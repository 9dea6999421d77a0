// Any 2xx body reads without a fault as the harness's Anthropic and
// OpenAI-compatible answers, or is refused with the reader's error.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "corvanta/agent/harness/adapters/providers.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta::agent::harness::adapters;
  const std::string_view input = corvanta::fuzz::text_of(data, size);
  try {
    (void)anthropic::read_response(input);
  } catch (const std::runtime_error& e) {
    corvanta::fuzz::check(*e.what() != '\0', "a refusal says why");
  }
  try {
    (void)openai_compat::read_response(input);
  } catch (const std::runtime_error& e) {
    corvanta::fuzz::check(*e.what() != '\0', "a refusal says why");
  }
  return 0;
}
