/*
 * Reads the text of a file that exists, turning a system error from the read into an Error that
 * starts with the path.
 */
#include "config/json_file.h"

#include <fmt/format.h>

#include <system_error>

#include "corvanta/text/utf8.h"

namespace corvanta::config::detail {

std::optional<std::string> read_existing(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  try {
    return text::read_utf8_file(path);
  } catch (const std::system_error& e) {
    throw Error(fmt::format("{}: {}", path.string(), e.code().message()));
  }
}

}  // namespace corvanta::config::detail
