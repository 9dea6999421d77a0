// Any text handed to the frame reader either reads or fails with a located
// error; what reads writes back to text that reads to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvanta/protocol/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta::protocol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = read_ws_message(text);
  if (!message.ok()) {
    if (!message.error().located()) std::abort();
    return 0;
  }
  auto written = write_ws_message(message.value());
  if (!written.ok()) std::abort();
  auto again = read_ws_message(written.value());
  if (!again.ok() || !(again.value() == message.value())) std::abort();
  return 0;
}
