#pragma once
// The one place for hashing, message authentication, Base64, secure random
// bytes and version-4 UUIDs. Byte strings travel as std::string.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvanta::crypto {

// `n` bytes from the operating system's secure generator. Throws
// std::runtime_error when the generator fails.
std::string random_bytes(std::size_t n);

// A random version-4 UUID, lower-case and hyphenated
// ("1b4e28ba-2fa1-41d2-883f-0016d3cca427").
std::string new_uuid();

// The same, written into `out` with no allocation: for callers that make
// one per message sent to each client.
inline constexpr std::size_t kUuidTextBytes = 36;
void new_uuid(std::span<char, kUuidTextBytes> out);

// The version-5 (name-based, SHA-1) UUID of `name` in the namespace
// `namespace_uuid` (16 bytes, e.g. the URL namespace
// 6ba7b811-9dad-11d1-80b4-00c04fd430c8), lower-case and hyphenated.
std::string uuid_v5(std::string_view namespace_uuid, std::string_view name);

// The 20-byte SHA-1 digest of `data`: for name-based identifiers only,
// never for anything that must resist collisions.
std::string sha1(std::string_view data);

// The 32-byte SHA-256 digest of `data`.
std::string sha256(std::string_view data);

// SHA-256 over data given in parts, for a file read in blocks: the digest
// of all parts together.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view part);
  // The 32-byte digest; the object is spent afterwards.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The 32-byte HMAC-SHA-256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);

// Whether `signature` is a valid RS256 signature (RSASSA-PKCS1-v1_5 with
// SHA-256) of `data` under the RSA public key of modulus `n` and exponent
// `e` (big-endian bytes, as a JSON Web Key carries them once decoded).
// False for a malformed key as for a wrong signature.
bool verify_rs256(std::string_view n, std::string_view e, std::string_view data, std::string_view signature);
// The same for ES256: ECDSA on P-256 with SHA-256, the public point (x, y)
// as 32-byte big-endian coordinates, the signature as r || s (64 bytes).
bool verify_es256(std::string_view x, std::string_view y, std::string_view data, std::string_view signature);

// Equal in length and content, in time that depends only on the length, so
// that comparing a presented secret leaks nothing of where it differs.
bool constant_time_equal(std::string_view a, std::string_view b);

// Lower-case hexadecimal, two digits a byte.
std::string to_hex(std::string_view bytes);

// Base64 with '+' and '/' and '=' padding (RFC 4648 §4); decode accepts the
// canonical padded form only.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
// The same decoding, saying why a text is refused: `why` then holds the
// first fault met reading from the start, one of
//   "Invalid symbol {byte}, offset {i}."       a byte outside the alphabet,
//                                              or "=" where no padding fits
//   "Invalid input length: {n}"                one symbol alone at the end
//   "Invalid last symbol {byte}, offset {i}."  unused bits of the last symbol set
//   "Invalid padding"                          padding missing or too short
// with the byte's value and offsets in decimal. `why` is left alone on success.
std::optional<std::string> base64_decode(std::string_view text, std::string& why);

// Unpadded URL-safe Base64 (RFC 4648 §5), as JSON Web Tokens use it; decode
// refuses padding and characters outside the alphabet.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace corvanta::crypto
