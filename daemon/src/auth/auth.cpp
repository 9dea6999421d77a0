#include "auth/auth.h"

// DaemonClaims: the claims of an accepted JSON Web Token
#include "auth/claims_records.h"

#include <charconv>
#include <chrono>
#include <system_error>

#include "corvanta/crypto/crypto.h"
#include "corvanta/files/files.h"
#include "corvanta/files/private.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/value.h"
#include "corvanta/log/log.h"
#include "corvanta/redaction/secret_values.h"
#include "corvanta/text/quoted.h"
#include "corvanta/text/utf8.h"

namespace corvanta::daemon::auth {
namespace fs = std::filesystem;

namespace {

constexpr const char* kInvalidJwt = "Invalid JWT token";
constexpr std::size_t kMinSecretBytes = 32;
constexpr std::size_t kNewSecretBytes = 64;

spdlog::logger& lg() { return log::logger("corvanta_daemon::auth"); }

// The key file's bytes, made owner-only first when others could read it.
// A FIFO, a device or an oversized file in its place is an unreadable file:
// start-up ends naming it rather than waiting on it or reading without end.
std::string read_key_file(const fs::path& path) {
  files::OwnerOnlyFile file;
  try {
    file = files::read_owner_only(path);
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "cannot read " + path.string());
  }
  if (file.tightened) {
    lg().warn("{} was readable by others (mode {:04o}); its mode is now 0600", text::quoted(path.string()),
              file.found_mode);
  }
  return std::move(file.content);
}

bool status_readable(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

json::Value parse_object_part(std::string_view part) {
  const auto decoded = crypto::base64url_decode(part);
  if (!decoded) throw AuthError(kInvalidJwt);
  auto parsed = json::parse(*decoded);
  if (!parsed || !parsed->is_object()) throw AuthError(kInvalidJwt);
  return std::move(parsed).value();
}

AuthResult decode_jwt(std::string_view secret, std::string_view token, std::int64_t now, std::int64_t leeway) {
  // header.payload.signature, split at the last two dots
  const auto last = token.rfind('.');
  if (last == std::string_view::npos || last == 0) throw AuthError(kInvalidJwt);
  const auto middle = token.rfind('.', last - 1);
  if (middle == std::string_view::npos) throw AuthError(kInvalidJwt);
  const std::string_view header_part = token.substr(0, middle);
  const std::string_view payload_part = token.substr(middle + 1, last - middle - 1);
  const std::string_view signature_part = token.substr(last + 1);

  const json::Value header = parse_object_part(header_part);
  const json::Value* alg = header.find("alg");
  if (alg == nullptr || !alg->is_string() || alg->as_string() != "HS256") throw AuthError(kInvalidJwt);

  const std::string expected = crypto::base64url_encode(crypto::hmac_sha256(secret, token.substr(0, last)));
  if (!crypto::constant_time_equal(expected, signature_part)) throw AuthError(kInvalidJwt);

  const json::Value payload = parse_object_part(payload_part);
  const json::Value* exp = payload.find("exp");
  if (exp == nullptr) throw AuthError(kInvalidJwt);
  std::int64_t exp_secs;
  if (exp->is_u64() && exp->as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    exp_secs = static_cast<std::int64_t>(exp->as_u64());
  } else {
    throw AuthError(kInvalidJwt);  // negative, fractional, too large or not a number
  }
  if (exp_secs < now - leeway) throw AuthError(kInvalidJwt);

  // no audience is expected, so a token that names one is not for us
  if (const json::Value* aud = payload.find("aud")) {
    if (aud->is_string()) throw AuthError(kInvalidJwt);
    if (aud->is_array()) {
      bool all_strings = true;
      for (const json::Value& e : aud->as_array()) all_strings = all_strings && e.is_string();
      if (all_strings) throw AuthError(kInvalidJwt);
    }
  }

  DaemonClaims claims;
  json::fields::Failure failure;
  if (!read_daemon_claims(payload, claims, failure)) throw AuthError(kInvalidJwt);
  // a token made for later is not one to sign in with now
  if (claims.iat > now && claims.iat - now > leeway) throw AuthError(kInvalidJwt);
  const std::int64_t until = exp_secs > INT64_MAX - leeway ? INT64_MAX : exp_secs + leeway;
  return AuthResult{std::move(claims.node_id), std::move(claims.scopes), until};
}

// The key file `name` of the daemon folder. A write of it that was killed
// left a whole copy of the key in a temporary file beside it: removed first.
fs::path key_file(std::string_view name) {
  const fs::path path = daemon_dir() / name;
  for (const fs::path& stale : files::remove_stale_temporaries(path)) {
    lg().warn("Removed {} left by an interrupted write", text::quoted(stale.string()));
  }
  return path;
}

}  // namespace

fs::path daemon_dir() {
  fs::path dir;
  try {
    dir = files::global_dir();
  } catch (const std::exception&) {
    throw std::runtime_error("Cannot determine home directory");
  }
  files::make_private_folder(dir);
  return dir;
}

std::string load_or_create_local_token() {
  const fs::path path = key_file("daemon.token");
  if (status_readable(path)) {
    const std::string content = read_key_file(path);
    if (!text::is_valid_utf8(content)) {
      throw std::runtime_error("stream did not contain valid UTF-8: " + path.string());
    }
    const std::string_view token = text::trim_unicode_whitespace(content);
    if (!token.empty()) return std::string(token);
  }
  std::string token = crypto::base64url_encode(crypto::sha256(crypto::random_bytes(32)));
  files::write_atomic(path, token, 0600);
  lg().info("Generated new local daemon token at {}", text::quoted(path.string()));
  return token;
}

std::string load_or_create_jwt_secret() {
  const fs::path path = key_file("daemon.secret");
  std::string secret;
  // one string for both outcomes: g++ 12 reports a false out-of-bounds copy
  // (-Warray-bounds) when a second local string is moved out here
  if (status_readable(path)) secret = read_key_file(path);
  if (secret.size() >= kMinSecretBytes) return secret;
  secret = crypto::random_bytes(kNewSecretBytes);
  files::write_atomic(path, secret, 0600);
  lg().info("Generated new JWT secret at {}", text::quoted(path.string()));
  return secret;
}

AuthResult authenticate_at(const AuthConfig& config, std::string_view token, std::int64_t now_secs) {
  if (config.local_token) {
    lg().debug("Auth check: received_len={} local_len={}", token.size(), config.local_token->size());
    if (crypto::constant_time_equal(token, *config.local_token)) return AuthResult{"local", {"*"}, std::nullopt};
  }
  if (!config.jwt_secret) throw AuthError("No valid authentication method matched");
  try {
    AuthResult result = decode_jwt(*config.jwt_secret, token, now_secs, config.leeway_secs);
    // a token signed with the secret opens the daemon as the local token
    // does (within its scopes): no text the daemon keeps or logs shows it
    redaction::add_secret_value(std::string(token));
    return result;
  } catch (const AuthError&) {
    throw;
  } catch (const std::exception&) {
    throw AuthError(kInvalidJwt);
  }
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

AuthResult authenticate(const AuthConfig& config, std::string_view token) {
  return authenticate_at(config, token, unix_now());
}

std::int64_t leeway_from_environment() {
  const auto text = text::utf8_env(kLeewayVariable);
  if (!text) return kLeewaySecs;
  std::int64_t seconds = -1;
  const char* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, seconds);
  if (ec != std::errc{} || p != end || seconds < 0) {
    lg().warn("Ignoring {}='{}': expected whole seconds, 0 or more", kLeewayVariable, *text);
    return kLeewaySecs;
  }
  return seconds;
}

}  // namespace corvanta::daemon::auth
