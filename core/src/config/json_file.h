#pragma once
// Reading the JSON files of ~/.corvanta that config keeps: each is made with
// its defaults when missing, and every failure to read one is an Error.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvanta/config/config.h"
#include "project_registry/json_text.h"

namespace corvanta::config::detail {

// The whole text of the file at `path`, or nullopt when there is no file.
// A file that cannot be read or is not UTF-8 throws Error("<path>: <reason>").
std::optional<std::string> read_existing(const std::filesystem::path& path);

// The record that `read` makes of the JSON document `text`; a syntax or
// record error throws Error with its place (" at line L column C").
template <class Read>
auto parse_document(std::string_view text, Read read) {
  auto r = project_registry::detail::read_document(text, read);
  if (!r) throw Error(r.error().to_string());
  return std::move(r).value();
}

}  // namespace corvanta::config::detail
