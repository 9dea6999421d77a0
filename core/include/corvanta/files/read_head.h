#pragma once
// The bounded head read of files.h's readers, for a view that shows the
// start of a file of any length.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace corvanta::files {

// The first bytes of the regular file at `path` (opened as read_regular
// opens it: no waiting on a FIFO or a device), at most `max_bytes`, with the
// file's whole size: a long file costs only what is returned. Throws as
// read_regular, never for the size.
struct FileHead {
  std::string content;
  std::uintmax_t size = 0;  // the whole file's length when it was opened
};
FileHead read_regular_head(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace corvanta::files
