/*
 * Keeps the project colours in one JSON file in the global folder. Loading reads that file
 * straight from disk, while syncing and saving go through one shared UserFile, whose remembered
 * text the save merges with. Reading and writing share the same two text conversions, and failures
 * of the file or its text surface as Error with a short message and a detail.
 */
#include "corvanta/project_registry/project_colors.h"

#include <system_error>

#include "corvanta/files/private.h"
#include "corvanta/files/user_file.h"
#include "corvanta/json/file.h"
#include "corvanta/json/kept_members.h"
#include "corvanta/json/write.h"
#include "corvanta/text/quoted.h"
#include "corvanta/text/utf8.h"

namespace corvanta::project_registry {
namespace fs = std::filesystem;
using text::is_valid_utf8;
using text::quoted_path;

fs::path colors_path() { return global_dir() / "project_colors.json"; }

ProjectColorsStore colors_from_json_text(std::string_view text) {
  auto r = json::read_document(
      text, [](const json::Value& v) { return json::fields::read_or_throw(v, read_project_colors_store); });
  if (!r) throw Error("Failed to parse project colors", r.error().to_string());
  return std::move(r).value();
}

ProjectColorsStore load_project_colors() {
  const fs::path path = colors_path();
  std::optional<json::FileText> file;
  try {
    // a file whose status cannot be read counts as missing
    file = json::read_file_text(path);
  } catch (const std::system_error& e) {
    throw Error("Failed to read project colors: " + quoted_path(path), e.code().message());
  }
  // A missing file is an empty store, not an error; one that is there but does not parse throws.
  if (!file) return ProjectColorsStore{};
  return colors_from_json_text(file->text);
}

std::string colors_to_json_text(const ProjectColors& colors) {
  // The path is the map's key and is checked like the values, before any output is built.
  for (const auto& [path, c] : colors) {
    if (!is_valid_utf8(path) || !is_valid_utf8(c.color_name) || !is_valid_utf8(c.color_hex)) {
      throw Error("Failed to serialize project colors", "text contains invalid UTF-8 characters");
    }
  }
  std::string out;
  write_project_colors_store_object(out, ProjectColorsStore{colors});
  return json::pretty_text(out);
}

files::UserFile& colors_file() { return files::shared_user_file(colors_path(), "project colours"); }

std::optional<std::string> sync_project_colors(ProjectColorsStore& colors) {
  return files::sync_user_file(
      colors_file(), colors,
      [](std::string_view text) {
        try {
          return colors_from_json_text(text);
        } catch (const Error& e) {
          // Error becomes a std::runtime_error here, with the full text in its what().
          throw std::runtime_error(e.full());
        }
      },
      ProjectColorsStore{});
}

void save_project_colors(const ProjectColors& colors) {
  const fs::path dir = global_dir();
  try {
    files::make_private_folder(dir);
  } catch (const std::system_error& e) {
    throw Error("Failed to create global directory: " + quoted_path(dir), e.code().message());
  }
  const fs::path path = colors_path();
  // Made before the file is touched, so colours that cannot be serialized leave the old file as it
  // was.
  std::string text = colors_to_json_text(colors);
  // what a person put in the file that the store does not know stays
  if (const auto& original = colors_file().text()) {
    try {
      // Reading the original and writing it back yields just the members the store knows. A member
      // "note" that a person added is in the original but not in that round trip, which marks it
      // as unknown and to be kept.
      text = json::keep_unknown_members(*original, colors_to_json_text(colors_from_json_text(*original).colors), text,
                                        true);
    } catch (const Error&) {
      // a version that did not read was never taken
    }
  }
  try {
    colors_file().write(text);
  } catch (const std::system_error& e) {
    throw Error("Failed to write project colors: " + quoted_path(path), e.what());
  }
}

}  // namespace corvanta::project_registry
