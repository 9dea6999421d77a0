#pragma once
// The machine's key file, ~/.corvanta/vault.key: the credential store's key
// and the root of the bot secret vault's key. Both make and read it here,
// so neither ever replaces a key the other has already used.

#include <cstddef>
#include <filesystem>
#include <string>

namespace corvanta::credentials {

// The bytes of the key file at `path`. When there is none it is made first:
// `fresh_bytes` random bytes in a 0600 file put in place without replacing
// (files::create_atomic), so that of several makers at once exactly one
// wins and every one of them reads the winner's key. A file found readable
// by others is set to 0600. Throws std::system_error naming the path (a
// file over 64 KiB among the failures).
std::string read_or_make_key_file(const std::filesystem::path& path, std::size_t fresh_bytes = 32);

}  // namespace corvanta::credentials
