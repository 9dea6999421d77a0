// Any text read as a flow file either reads or is refused with the reader's
// own error ("Failed to parse flow YAML: ..."), never another exception,
// whatever its anchors, aliases, nesting and scalars.
#include <cstddef>
#include <cstdint>

#include "corvanta/persistence/error.h"
#include "corvanta/testflow/flow_parser.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  try {
    const auto flow = testflow::flow_parser::parse_flow_text(fuzz::text_of(data, size));
    fuzz::check(!flow.name.empty() || flow.name.empty(), "a flow reads");
  } catch (const persistence::OrchError& e) {
    fuzz::check(e.code == persistence::ErrorCode::InternalError, "refused as an internal error");
    fuzz::check(e.message.starts_with("Internal error: Failed to parse flow YAML: "), "refused with the parse message");
  }
  return 0;
}
