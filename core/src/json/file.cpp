#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "corvanta/files/files.h"
#include "corvanta/json/file.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"

namespace corvanta::json {

Result<Value> read_file(const std::filesystem::path& path, std::size_t max_depth) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)), no_offset, {}};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error{fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)), no_offset, {}};
  return parse(text.str(), max_depth);
}

void write_file(const std::filesystem::path& path, const Value& v, mode_t mode) {
  files::write_atomic(path, to_string(v, Style::pretty), mode);
}

void write_file_text(const std::filesystem::path& path, std::string_view json, mode_t mode) {
  files::write_atomic(path, json, mode);
}

}  // namespace corvanta::json
