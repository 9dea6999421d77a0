#pragma once
// The front end built into the program: each file a Brotli stream under
// its key ("/index.html", "/assets/<stem>-<hash>.<ext>"), sorted by key,
// and the SHA-256 hashes of the scripts for the content security policy.
// Generated at build time from desktop/frontend.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace corvanta::desktop::assets {

struct Asset {
  std::string_view key;
  std::string_view compressed;
  std::size_t size;  // decompressed
};

// Sorted by key bytes.
std::span<const Asset> table();
// "'sha256-<Base64>'" of each script, sorted.
std::span<const std::string_view> script_hashes();

}  // namespace corvanta::desktop::assets
