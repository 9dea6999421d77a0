#pragma once
// JSON files: read whole, written whole (pretty, two-space indentation, no
// line break at the end) through the one atomic writer.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "corvanta/json/error.h"
#include "corvanta/json/value.h"

namespace corvanta::json {

// The file's document. A file that cannot be read fails with "cannot read
// <path>: <reason>" (no position); a syntax error is located in the text.
Result<Value> read_file(const std::filesystem::path& path,
                        std::size_t max_depth = 127);

// Writes the tree pretty-printed (members in their order) so that readers see
// the old file or the new one, never a part. Throws std::system_error.
void write_file(const std::filesystem::path& path, const Value& v, mode_t mode = 0644);
// The same for JSON text already made (e.g. by a Writer in pretty style).
void write_file_text(const std::filesystem::path& path, std::string_view json, mode_t mode = 0644);

}  // namespace corvanta::json
