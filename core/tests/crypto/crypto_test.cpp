#include "corvanta/crypto/crypto.h"
#include "corvanta/crypto/sealing.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <string>
#include <vector>

namespace corvanta::crypto {
namespace {

TEST(Crypto, DigestsMatchPublishedVectors) {
  EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231, test cases 2 and 6 (a key longer than the block)
  EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(to_hex(hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Crypto, ConstantTimeEqualComparesLengthAndContent) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(constant_time_equal("secret", "secret2"));
  EXPECT_TRUE(constant_time_equal(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

// RFC 4648 §10, then bytes that need the two alphabets' last characters.
TEST(Crypto, Base64FormsRoundTripAndRefuseNonCanonicalText) {
  struct Case {
    std::string bytes;
    const char* standard;
    const char* url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\xfb\xff\x00", 3), "+/8A", "-_8A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64_decode(c.standard), c.bytes) << c.standard;
    EXPECT_EQ(base64url_decode(c.url), c.bytes) << c.url;
  }
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Z===", "====", "-_8=", "Zm9v\n", "Zg==Zg=="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  for (const char* bad : {"Zg==", "Z", "Zh", "a+b/", "ab c"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

// A refused text names its first fault, with the byte's value and offset.
TEST(Crypto, Base64DecodeSaysWhyATextIsRefused) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"Zm9v\n", "Invalid symbol 10, offset 4."},      // a trailing line break
      {"Zm9v\nZm9v", "Invalid symbol 10, offset 4."},  // one inside
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"-_8=", "Invalid symbol 45, offset 0."},      // the URL-safe alphabet
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},  // padding before the end
      {"====", "Invalid symbol 61, offset 0."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zm9v=", "Invalid symbol 61, offset 4."},
      {"Zm=v", "Invalid symbol 61, offset 2."},  // a symbol after padding
      {"Zm9vZ", "Invalid input length: 5"},
      {"Z", "Invalid input length: 1"},
      {"Zg", "Invalid padding"},  // padding left out
      {"Zg=", "Invalid padding"},
      {"Zm9", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // bits beyond the byte set
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& c : cases) {
    std::string why = "untouched";
    EXPECT_FALSE(base64_decode(c.text, why)) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
  std::string why = "untouched";
  EXPECT_EQ(base64_decode("", why), "");
  EXPECT_EQ(base64_decode("+/8A", why), std::string("\xfb\xff\x00", 3));
  EXPECT_EQ(why, "untouched");
}

TEST(Crypto, RandomBytesAndUuidsAreFreshEachTime) {
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(64).size(), 64u);
  EXPECT_NE(random_bytes(32), random_bytes(32));

  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    // both forms, from the one generator
    std::string id;
    if (i % 2 == 0) {
      id = new_uuid();
    } else {
      std::array<char, kUuidTextBytes> text{};
      new_uuid(text);
      id.assign(text.data(), text.size());
    }
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[p], '-') << id;
    EXPECT_EQ(id[14], '4') << id;                                          // version 4
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // RFC 4122 variant
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);

  // a forked child does not hand out the identifiers its parent will
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  (void)new_uuid();  // the pool is filled before the fork
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = new_uuid();
    (void)!::write(pipe_fds[1], id.data(), id.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char buffer[36] = {};
  ASSERT_EQ(::read(pipe_fds[0], buffer, sizeof buffer), 36);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_NE(std::string(buffer, sizeof buffer), new_uuid());
}

TEST(Crypto, Argon2idAndAesGcmMatchAnIndependentImplementation) {
  // computed with Python's cryptography package (Argon2id: 3 passes, 64 MiB,
  // one lane; AES-GCM with key bytes 0..31 and nonce bytes 0..11)
  struct Case {
    std::string password, key_hex;
  };
  const Case cases[] = {
      {"correct horse battery", "0932bdaae53ec0bfe0ff8c38e28ab064f72975f561238b680517d034a31f40d4"},
      {"", "d95bcf0c9b5e0a823121615a3c68dafafd4b5a9dcce6c7c228c9f8f1ddea4860"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_hex(argon2id(c.password, "fennel-quay-z9w3", 3, 65536, 32)), c.key_hex) << c.password;
  }
  std::string key, nonce;
  for (int i = 0; i < 32; ++i) key += static_cast<char>(i);
  for (int i = 0; i < 12; ++i) nonce += static_cast<char>(i);
  const std::string sealed = aes256_gcm_seal(key, nonce, R"({"sessions":[]})");
  EXPECT_EQ(to_hex(sealed), "3c20a57eb696ab74e332b5b1eab40509e41ba3349074a978eaf4388440535b");
  EXPECT_EQ(aes256_gcm_open(key, nonce, sealed), R"({"sessions":[]})");
  std::string tampered = sealed;
  tampered[0] ^= 1;
  EXPECT_EQ(aes256_gcm_open(key, nonce, tampered), std::nullopt);
  EXPECT_THROW(aes256_gcm_seal(key.substr(1), nonce, "x"), std::invalid_argument);
  std::string secret = "passphrase";
  wipe(secret);
  EXPECT_EQ(secret, std::string(10, '\0'));
}

}  // namespace
}  // namespace corvanta::crypto
