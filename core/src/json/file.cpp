/*
 * Loads and stores JSON files, with an access setting that picks owner-only or ordinary handling.
 * read_file_text() hands back unparsed text and throws when it is not UTF-8, while read_file()
 * turns a failed read into an Error and parses what it got. Both writers end in one atomic write.
 */
#include "corvanta/json/file.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "corvanta/files/files.h"
#include "corvanta/json/write.h"
#include "corvanta/text/utf8.h"

namespace corvanta::json {

std::optional<FileText> read_file_text(const std::filesystem::path& path, Access access) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileText out;
  if (access == Access::owner_only) {
    files::OwnerOnlyFile f = files::read_owner_only(path);
    out.text = std::move(f.content);
    // The earlier mode is passed on only when the read reports that it tightened the file.
    if (f.tightened) out.tightened_from = f.found_mode;
  } else {
    out.text = files::read_regular(path);
  }
  if (!text::is_valid_utf8(out.text)) {
    throw std::system_error(EILSEQ, std::generic_category(), path.string());
  }
  return out;
}

Result<Value> read_file(const std::filesystem::path& path, std::size_t max_depth) {
  std::string text;
  try {
    text = files::read_regular(path);
  } catch (const std::system_error& e) {
    return Error{fmt::format("cannot read {}: {}", path.string(), e.code().message()), no_offset, {}};
  }
  return parse(text, max_depth);
}

void write_file(const std::filesystem::path& path, const Value& v, Access access) {
  write_file_text(path, to_string(v, Style::pretty), access);
}

void write_file_text(const std::filesystem::path& path, std::string_view json, Access access) {
  // 0600 is read and write for the owner alone, 0666 read and write for everyone.
  files::write_atomic(path, json, access == Access::owner_only ? 0600 : 0666);
}

}  // namespace corvanta::json
