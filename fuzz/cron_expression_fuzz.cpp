// Any text read as a cron expression reads or says why not; a read one
// answers its next second, strictly later, from any time in the years it
// knows, and that second is also the next one after the second before it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "cron_scheduler/cron_expression.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  using namespace std::chrono;
  using daemon::cron_scheduler::CronExpression;
  using daemon::cron_scheduler::Timestamp;
  auto parsed = CronExpression::parse(fuzz::text_of(data, size));
  if (auto* why = std::get_if<std::string>(&parsed)) {
    fuzz::check(!why->empty(), "a refusal says why");
    return 0;
  }
  const auto& expression = std::get<CronExpression>(parsed);
  const Timestamp starts[] = {
      Timestamp{},                                         // 1970-01-01
      Timestamp{seconds(1740830400) + milliseconds(500)},  // 2025-03-01T12:00:00.5Z
      Timestamp{seconds(4102444799)},                      // 2099-12-31T23:59:59Z
      Timestamp{seconds(-86400)},                          // before the first year
  };
  for (const Timestamp after : starts) {
    const auto next = expression.next_after(after);
    if (!next) continue;
    fuzz::check(Timestamp{*next} > after, "the next second lies after");
    const auto again = expression.next_after(Timestamp{*next - seconds(1)});
    fuzz::check(again == next, "the next second is found again from the second before");
  }
  return 0;
}
