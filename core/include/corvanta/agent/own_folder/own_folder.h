#pragma once
// The system's own folders inside a project (.corvanta, .corvanta/skills,
// .corvanta/workflows ...), opened beneath the project's folder with no link
// anywhere on the way: a cloned repository can ship any of them as a link to
// a place elsewhere, and nothing of the system is read or written through
// one. Their files are then read, written and listed through the opened
// folder (files::ProjectRoot).
//
//   if (auto skills = own_folder::open(project, ".corvanta/skills")) skills->list("");
//   own_folder::make(project, ".corvanta").write("memory.json", text);

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/files/beneath.h"

namespace corvanta::agent::own_folder {

// What open() does with a folder whose path holds a link: a read sees
// nothing there (a warning names the link); a change is refused.
enum class Link { ignored, refused };

// The folder `rel` of the project: nullopt when it (or the project's folder)
// is missing, and when a part of its path is a link that `link` ignores (it
// is never followed). Throws std::runtime_error for a folder that is there
// but cannot be opened, and for a link refused, as make() does.
std::optional<files::ProjectRoot> open(const std::filesystem::path& project, std::string_view rel,
                                       Link link = Link::ignored);

// The folder `rel` of the project, for writing: made when missing (the
// project's folder too). Throws std::runtime_error: "<path> is a link:
// refused", naming the first link on the way, or "<path> cannot be opened:
// <reason>".
files::ProjectRoot make(const std::filesystem::path& project, std::string_view rel);

// The entries of the folder `rel` beneath `folder` ("" for itself), opened
// with no link on the way; none when it is missing, a link, or cannot be
// listed.
std::vector<files::BeneathEntry> entries(const files::ProjectRoot& folder, std::string_view rel = "");

// The text of the file `rel` beneath `folder`, bounded by
// files::max_file_bytes(). Throws as ProjectRoot::read does, and
// std::system_error (EILSEQ) "stream did not contain valid UTF-8".
std::string read_text(const files::ProjectRoot& folder, std::string_view rel);

}  // namespace corvanta::agent::own_folder
