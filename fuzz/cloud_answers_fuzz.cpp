// Any body reads without a fault as the cloud services' answers: the
// sandbox service's envelope and each operation's record in its data, and
// the control service's created workflow; or is refused with the client's
// error.
#include <cstddef>
#include <cstdint>

#include "corvanta/cloud_client/cloud_client.h"
#include "corvanta/cloud_client/control_client.h"
#include "fuzz_check.h"

namespace {

using namespace corvanta;
using namespace corvanta::cloud_client;

template <class T>
void read_data(const json::Value& data, bool (*read)(const json::Value&, T&, json::fields::Failure&)) {
  T out;
  json::fields::Failure failure;
  if (!read(data, out, failure)) fuzz::check(!failure.text.empty(), "a refusal says why");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::text_of(data, size);
  try {
    const json::Value envelope_data = read_envelope_data(body);
    fuzz::check(!envelope_data.is_null(), "an answer's data is there");
    read_data(envelope_data, read_create_sandbox_response);
    read_data(envelope_data, read_stop_sandbox_response);
    read_data(envelope_data, read_pause_sandbox_response);
    read_data(envelope_data, read_resume_sandbox_response);
    read_data(envelope_data, read_sandbox_status_response);
  } catch (const CloudClientError& e) {
    fuzz::check(*e.what() != '\0', "a refusal says why");
  }
  try {
    (void)read_create_workflow_answer(body);
  } catch (const ControlError& e) {
    fuzz::check(*e.what() != '\0', "a refusal says why");
  }
  return 0;
}
