// Any output of the model command-line tools reads without a fault: the
// Claude tool's stream-json lines through the streaming run's reader (each
// line also through the record reader alone), its token line, and the
// Gemini tool's JSON answer, which is read or refused with its own error.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvanta/agent/executors/claude/executor.h"
#include "corvanta/agent/executors/claude/streaming.h"
#include "corvanta/agent/executors/executor.h"
#include "corvanta/agent/executors/gemini.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  namespace ex = agent::executors;
  const std::string_view input = fuzz::text_of(data, size);

  ex::claude::CliStreamReader reader;
  std::vector<ex::claude::CliStreamEvent> events;
  auto step = ex::claude::CliStreamReader::Step::more;
  for (std::size_t at = 0; at <= input.size() && step == ex::claude::CliStreamReader::Step::more;) {
    const auto nl = input.find('\n', at);
    const auto line = input.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    (void)ex::claude::read_stream_chunk(line);
    step = reader.read_line(line, events);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  if (step == ex::claude::CliStreamReader::Step::failed)
    fuzz::check(!reader.failure().empty(), "a failed reading says why");
  else
    reader.finish(events);
  (void)reader.usage();
  (void)ex::claude::parse_cli_token_line(input);

  try {
    (void)ex::gemini::read_gemini_cli_output(input);
  } catch (const ex::ExecutorError&) {
  }
  return 0;
}
