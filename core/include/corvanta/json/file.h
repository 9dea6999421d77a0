#pragma once
// The system's JSON files: read whole (never waiting on a FIFO or a device,
// bounded in size, UTF-8) and written whole (pretty, two-space indentation,
// no line break at the end) through the one atomic writer.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/json/error.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/value.h"

namespace corvanta::json {

// Who may read a file: whoever the process's file-creation mask lets (0666
// before the mask), or the owner alone (0600: files that hold keys).
enum class Access { shared, owner_only };

struct FileText {
  std::string text;
  // For an owner-only file found readable or writable by others: the mode it
  // had before it was set to 0600; 0 when nothing was changed.
  mode_t tightened_from = 0;
};

// The text of the file at `path`, or nullopt when there is none (its status
// cannot be read). Throws std::system_error (what() names the path) for a
// file that is not a regular one, larger than files::max_file_bytes(),
// unreadable, or not UTF-8 (EILSEQ).
std::optional<FileText> read_file_text(const std::filesystem::path& path, Access access = Access::shared);

// The record that `read` makes of the document `text` (read(const Value&)
// throws ReadError): the syntax error or the record's error, located in the
// text (" at line L column C").
template <class F>
auto read_document(std::string_view text, F&& read) -> Result<decltype(read(Value{}))> {
  auto doc = parse(text);
  if (!doc) return doc.error();
  auto r = try_read([&] { return read(*doc); });
  if (!r) {
    Error e = r.error();
    e.locate(text);
    return e;
  }
  return r;
}

// The file's document. A file that cannot be read fails with "cannot read
// <path>: <reason>" (no position); a syntax error is located in the text.
Result<Value> read_file(const std::filesystem::path& path, std::size_t max_depth = 127);

// Writes the tree pretty-printed (members in their order) so that readers see
// the old file or the new one, never a part (files::write_atomic): 0666
// before the file-creation mask, or 0600 for owner-only files. Throws
// std::system_error.
void write_file(const std::filesystem::path& path, const Value& v, Access access = Access::shared);
// The same for JSON text already made (e.g. by a Writer in pretty style).
void write_file_text(const std::filesystem::path& path, std::string_view json, Access access = Access::shared);

}  // namespace corvanta::json
