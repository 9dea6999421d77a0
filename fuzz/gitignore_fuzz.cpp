// Any ignore file (the text after the first NUL) reads, and decides for
// any path below its folder (the text before it) without a fault and in
// time linear in the patterns and the path (the fuzzer's time limit is the
// check); each pattern line, read as a glob of its own, matches the path in
// both modes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_check.h"
#include "search/walker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  namespace search = daemon::search;
  const auto [path, content] = fuzz::split_at_nul(fuzz::text_of(data, size));
  const std::filesystem::path base("/base");
  const search::IgnoreFile file(base, content);
  for (const bool is_dir : {false, true}) (void)file.match(base / std::string(path), is_dir);
  for (std::size_t at = 0; at < content.size();) {
    const auto nl = content.find('\n', at);
    const auto line = content.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    for (const bool path_mode : {true, false}) {
      (void)search::glob_match(line, path, path_mode);
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return 0;
}
