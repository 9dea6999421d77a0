#pragma once
// Project colours: a display colour per project path, kept apart from the
// registry in ~/.corvanta/project_colors.json. Keys are path texts compared
// exactly (unlike the registry, "a/" and "a" are two entries here).

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "corvanta/project_registry/colors_records.h"
#include "corvanta/project_registry/project_registry.h"

// ProjectColor and ProjectColorsStore are declared in project_colors.schema.
namespace corvanta::project_registry {

using ProjectColors = std::map<std::string, ProjectColor>;

// ~/.corvanta/project_colors.json.
std::filesystem::path colors_path();

// The file's store; an empty one when the file does not exist. Throws Error:
// "Could not determine home directory", "Failed to read project colors:
// \"<path>\"" or "Failed to parse project colors", with the cause.
ProjectColorsStore load_project_colors();
ProjectColorsStore colors_from_json_text(std::string_view text);
std::string colors_to_json_text(const ProjectColors& colors);

// The keeper of the colours' file, and the copy brought up to date with it,
// as for the registry.
files::UserFile& colors_file();
std::optional<std::string> sync_project_colors(ProjectColorsStore& colors);

// Writes {"colors": ...} atomically. Throws Error: "Failed to create global
// directory: ...", "Failed to serialize project colors", "Failed to write
// project colors: ..."; the old file stays on failure.
void save_project_colors(const ProjectColors& colors);

}  // namespace corvanta::project_registry
