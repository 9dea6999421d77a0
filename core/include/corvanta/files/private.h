#pragma once
// The daemon's private folders and files. What the daemon keeps of its
// user's (chats, keys, the index, copies of the user's files) is the user's
// alone, whatever the creation mask: its folders 0700, its files 0600
// (write_atomic() with 0600, make_private_file() for a file another library
// then opens). A project's own folders and files keep the modes the user
// gave them; only the daemon's stores inside a project are private.

#include <filesystem>
#include <string_view>

#include "corvanta/files/beneath.h"

namespace corvanta::files {

// A private folder of the daemon (~/.corvanta, a store's folder): made,
// with its missing parents, 0700 whatever the mask (existing parents are
// let be), and set to 0700 through its descriptor when found wider (a link
// to it is followed: it is the user's own setting). Throws
// std::system_error naming the folder, also when something other than a
// folder stands there.
void make_private_folder(const std::filesystem::path& dir);

// A folder the user named for the daemon's data (--data-dir): made, with its
// missing parents, 0700 when missing; one that exists keeps its mode (a
// team's shared folder, the home folder), and only the daemon's files in
// it are private. Throws std::system_error naming the folder, also when
// something other than a folder stands there.
void make_folder_private_if_new(const std::filesystem::path& dir);

// The same for a store of the daemon inside a project (the checkpoint
// store, a run's logs), opened beneath `root` as make_folder() opens it:
// the last component is made 0700 and set to 0700 when found wider; its
// parents keep the project's usual modes. Throws BeneathError as
// make_folder() does.
ProjectRoot make_private_folder(const ProjectRoot& root, std::string_view rel);

// A private file of the daemon, made empty (0600) when missing, and set to
// 0600 when found readable or writable by group or others: a database
// before SQLite opens it, whose write-ahead log and shared memory then take
// its mode. A link there is refused (ELOOP). Throws std::system_error
// naming the file.
//
// Neither this nor tighten_private() opens an existing file for reading
// or writing: closing such a descriptor would drop the record locks that
// this process's other connections hold on a database.
void make_private_file(const std::filesystem::path& file);

// Takes the group and other bits away from the file or folder at `path`
// when it has any; a missing one, or a link, is let be. Throws
// std::system_error naming the path when the mode cannot be changed.
void tighten_private(const std::filesystem::path& path);

}  // namespace corvanta::files
