// Any answer of the model gateway reads without a fault, whatever its
// status: the balance, a POST's answer, the model catalogue (GatewayError
// for what does not read or a failed status), the one-shot answers' text
// readers, and a token's expiry.
#include <cstddef>
#include <cstdint>
#include <string>

#include "corvanta/gateway/gateway_client.h"
#include "corvanta/gateway/provider_routes.h"
#include "corvanta/json/parse.h"
#include "fuzz_check.h"
#include "gateway/exchanges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  namespace detail = gateway::detail;
  const std::string_view input = fuzz::text_of(data, size);
  // the first byte picks the status: a success or a refusal
  http::Response r;
  r.status = size > 0 && data[0] % 2 == 1 ? 400 + data[0] % 100 : 200;
  r.body = std::string(size > 0 ? input.substr(1) : input);

  const auto refused = [](const gateway::GatewayError& e) { fuzz::check(*e.what() != '\0', "a refusal says why"); };
  try {
    (void)detail::read_balance(r);
  } catch (const gateway::GatewayError& e) {
    refused(e);
  }
  try {
    (void)detail::read_post_answer(r);
  } catch (const gateway::GatewayError& e) {
    refused(e);
  }
  try {
    for (const auto& model : detail::read_models(r))
      fuzz::check(!model.model_id.empty() || model.id.empty(), "a model id");
  } catch (const gateway::GatewayError& e) {
    refused(e);
  }

  if (auto doc = json::parse(r.body)) {
    const json::Value* content = doc->is_object() ? doc->find_last("content") : nullptr;
    auto text = gateway::extract_anthropic_text(content);
    text = gateway::extract_openai_message_content(std::move(text), *doc);
    (void)gateway::extract_openai_reasoning_content(std::move(text), *doc);
  }
  (void)gateway::decode_jwt_expiry(input);
  return 0;
}
