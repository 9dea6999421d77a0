// Any output of a build (standard output, a NUL, standard error) reads into
// diagnostics through each of the three parsers without a fault, each
// diagnostic in its own list by severity.
#include <cstddef>
#include <cstdint>

#include "build_runner/build_runner.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  namespace br = daemon::build_runner;
  const std::string_view input = fuzz::text_of(data, size);
  const auto [out, err] = fuzz::split_at_nul(input);
  for (const br::Diagnostics& d : {br::parse_typescript(out, err), br::parse_cargo(out, err), br::parse_plain(input)}) {
    for (const auto& e : d.errors) fuzz::check(e.severity == br::DiagnosticSeverity::Error, "an error is an error");
    for (const auto& w : d.warnings)
      fuzz::check(w.severity == br::DiagnosticSeverity::Warning, "a warning is a warning");
  }
  return 0;
}
