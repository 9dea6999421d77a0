#pragma once
// Local authentication: the local token and JWT secret files in ~/.corvanta,
// and the check of the token that a connection presents first.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::daemon::auth {

// The daemon's authentication settings, made once at start-up, read-only
// afterwards; a method whose value is absent is skipped.
struct AuthConfig {
  std::optional<std::string> local_token;
  std::optional<std::string> jwt_secret;  // raw bytes
  // Seconds a token is still accepted past its `exp`, and by which its
  // `iat` may lie ahead of this clock.
  std::int64_t leeway_secs = 60;
};

// Who a connection is; the local token gives "local" with the scope "*".
struct AuthResult {
  std::string node_id;
  std::vector<std::string> scopes;
  // The Unix second after which a JSON Web Token no longer holds (its `exp`
  // plus the leeway): its connection is refused from then on. None for the
  // local token.
  std::optional<std::int64_t> valid_until;
  friend bool operator==(const AuthResult&, const AuthResult&) = default;
};

// "Invalid JWT token" or "No valid authentication method matched"; never
// says which check failed.
class AuthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Seconds an expired token is still accepted.
inline constexpr std::int64_t kLeewaySecs = 60;
// The setting that replaces kLeewaySecs (whole seconds, 0 or more): for
// tests that see a token end on an open connection without waiting a
// minute.
inline constexpr const char* kLeewayVariable = "CORVANTA_JWT_LEEWAY_SECS";
// kLeewaySecs, or the setting's value; one that does not read is logged and
// ignored.
std::int64_t leeway_from_environment();
// The Unix time now, in seconds.
std::int64_t unix_now();

// ~/.corvanta, created when missing. Throws "Cannot determine home
// directory", or the file system's error.
std::filesystem::path daemon_dir();

// daemon.token: its trimmed text, or a new 43-character token written 0600
// when the file is missing or blank. A file that others may read is set to
// 0600 (logged); temporary files of an interrupted write are removed. Throws,
// naming the file, on a read error (also for a FIFO, a device or a file past
// files::max_file_bytes()), text that is not UTF-8, or a failed write.
std::string load_or_create_local_token();

// daemon.secret: its bytes when it holds 32 or more, else 64 new random
// bytes written 0600; its mode, temporary files and errors as for the token.
std::string load_or_create_jwt_secret();

// The local token, compared in constant time, then an HS256 JSON Web Token
// signed with the secret (the leeway on `exp`; an `iat` further ahead than
// the leeway is refused). Throws AuthError.
AuthResult authenticate(const AuthConfig& config, std::string_view token);
// The same at a given Unix time, for tests.
AuthResult authenticate_at(const AuthConfig& config, std::string_view token, std::int64_t now_secs);

}  // namespace corvanta::daemon::auth
