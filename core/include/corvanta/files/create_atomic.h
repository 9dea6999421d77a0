#pragma once
// The atomic writer's form for a file that must never be replaced once it
// exists (a key file): see files.h for write_atomic().

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace corvanta::files {

// Writes `content` to `path` only when no file of that name exists: the
// whole content goes to a synced temporary file as in write_atomic(), which
// is then put in place by link(2). A link never replaces, so a reader never
// sees a partial file and of two writers racing on a missing file exactly
// one wins. True when this call made the file; false when a file of that
// name was already there (it is left alone). Parent folders are created.
// Throws std::system_error naming the path.
bool create_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode = 0666);

}  // namespace corvanta::files
