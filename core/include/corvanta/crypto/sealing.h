#pragma once
// Keys from passphrases and authenticated encryption: Argon2id (libsodium)
// and AES-256-GCM (OpenSSL). Byte strings travel as std::string.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::crypto {

// Argon2id (version 0x13) of `password` with a 16-byte `salt`: `passes`
// passes over `memory_kib` KiB, one lane, `length` bytes out. Throws
// std::runtime_error when the derivation fails (memory, or a password of
// 2^32 bytes or more), std::invalid_argument for a salt of another size.
std::string argon2id(std::string_view password, std::string_view salt, std::uint32_t passes, std::uint32_t memory_kib,
                     std::size_t length);

// AES-256-GCM under a 32-byte `key` and a 12-byte `nonce`, no associated
// data: the ciphertext followed by the 16-byte tag. Throws
// std::invalid_argument for a key or nonce of another size.
std::string aes256_gcm_seal(std::string_view key, std::string_view nonce, std::string_view plaintext);
// The plaintext of seal's output, or nullopt when the tag does not match.
std::optional<std::string> aes256_gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed);

// Overwrites the bytes of `secret` with zeros in a way the compiler keeps.
void wipe(std::string& secret) noexcept;

}  // namespace corvanta::crypto
