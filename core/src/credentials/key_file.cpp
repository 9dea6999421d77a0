/*
 * Returns the bytes of a key file and, when the file does not exist yet, creates it with random
 * bytes from libsodium.
 */
#include "corvanta/credentials/key_file.h"

#include <sodium.h>

#include <cerrno>
#include <system_error>

#include "corvanta/files/create_atomic.h"
#include "corvanta/files/files.h"

namespace corvanta::credentials {

namespace {
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;
}

std::string read_or_make_key_file(const std::filesystem::path& path, std::size_t fresh_bytes) {
  try {
    return files::read_owner_only(path, kMaxKeyFileBytes).content;
  } catch (const std::system_error& e) {
    // Only a missing file leads to a new key; any other failure, such as a refused permission,
    // must reach the caller, since a key may well exist.
    if (e.code() != std::errc::no_such_file_or_directory) throw;
  }
  if (sodium_init() < 0) throw std::system_error(EIO, std::generic_category(), "the cryptography library cannot start");
  std::string fresh(fresh_bytes, '\0');
  randombytes_buf(fresh.data(), fresh.size());
  // a maker that lost the race reads the winner's key like any later reader
  const bool made = files::create_atomic(path, fresh, 0600);
  if (made) return fresh;
  sodium_memzero(fresh.data(), fresh.size());
  return files::read_owner_only(path, kMaxKeyFileBytes).content;
}

}  // namespace corvanta::credentials
