// Any glob pattern (the text before the first NUL) compiles or is refused
// with GlobError, and a compiled one matches any path (the text after it)
// in time linear in both: the fuzzer's time limit is the check. A pattern
// without "/" matches a name exactly as the name matcher does.
#include <cstddef>
#include <cstdint>

#include "corvanta/files/glob.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  const auto [pattern, path] = fuzz::split_at_nul(fuzz::text_of(data, size));
  try {
    const files::GlobPattern glob(pattern);
    const bool whole = glob.matches(path);
    const bool plain = pattern.find('/') == std::string_view::npos && path.find('/') == std::string_view::npos &&
                       !pattern.empty() && pattern != "." && pattern != "**" && !path.empty() && path != ".";
    if (plain) fuzz::check(files::glob_match_name(pattern, path) == whole, "a one-component pattern matches as a name");
  } catch (const files::GlobError& e) {
    fuzz::check(e.what()[0] != '\0', "a refusal says why");
  }
  return 0;
}
