#pragma once
// A P-256 key that signs tokens as the account sign-in service does (ES256
// JSON Web Tokens), with its public half as the service's key set.
//
//   testkit::SigningKey key("k1");
//   SignInKeys keys(url, [&](const std::string&) { return key.key_set(); });
//   keys.verify(key.token(R"({"alg":"ES256","kid":"k1"})", R"({"exp":1e300})"), now);

#include <memory>
#include <string>
#include <string_view>

namespace corvanta::testkit {

class SigningKey {
 public:
  // A new key; throws std::runtime_error when OpenSSL cannot make one.
  explicit SigningKey(std::string kid);
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // {"keys":[{"kty":"EC","crv":"P-256","kid":...,"x":...,"y":...}]}
  const std::string& key_set() const { return key_set_; }
  // base64url(header).base64url(claims).signature, whatever the two texts
  // hold: they are signed as given.
  std::string token(std::string_view header, std::string_view claims) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::string key_set_;
};

}  // namespace corvanta::testkit
