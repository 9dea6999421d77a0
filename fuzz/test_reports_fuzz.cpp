// Any output of a test step reads as test cases, or as none, through the
// test-report readers of both runners (cargo's JSON event lines, vitest's
// JSON report) without a fault; the cases read are stored as the run's
// results and read back whole.
#include <cstddef>
#include <cstdint>

#include "corvanta/persistence/testflow_store.h"
#include "corvanta/testflow/runners/cargo.h"
#include "corvanta/testflow/runners/vitest.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  namespace store = persistence::testflow_store;
  const std::string_view output = fuzz::text_of(data, size);
  const testflow::runners::CargoTestRunner cargo;
  const testflow::runners::VitestRunner vitest;
  for (const auto& cases : {cargo.parse_results(output), vitest.parse_results(output)}) {
    if (!cases) continue;
    const auto stored = store::results_or_empty(store::write_test_case_results(*cases));
    fuzz::check(stored.size() == cases->size(), "the cases are stored and read back");
  }
  return 0;
}
