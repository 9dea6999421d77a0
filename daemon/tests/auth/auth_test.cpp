/*
 * Checks how the daemon creates, reads and protects its two key files, and which credentials it
 * then accepts. The file tests give each case a fresh TestHome, call a loader and compare the
 * returned value with the bytes and mode left on disk. The credential test builds a config from
 * fixed keys and passes tokens to authenticate_at with a fixed time, so limits can be tested to
 * the second. Refusals arrive as AuthError, and their text is checked too.
 */
#include "auth/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>

#include "corvanta/process/command.h"
#include "corvanta/testkit/temp.h"

namespace auth = corvanta::daemon::auth;
namespace fs = std::filesystem;
using corvanta::testkit::read_file;
using corvanta::testkit::TestHome;
using corvanta::testkit::write_file;

namespace {

// The mask drops the file type bits, so the result compares directly with values such as 0600. If
// stat fails, the check is reported and the zeroed struct yields 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// The cast matters because isalnum is undefined for negative char values. An empty string passes,
// so callers check the length separately.
bool url_safe(const std::string& s) {
  for (const char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

TEST(LocalToken, FirstStartWritesPrivateFilesThatLaterStartsKeep) {
  TestHome home;
  const std::string token = auth::load_or_create_local_token();
  const std::string secret = auth::load_or_create_jwt_secret();
  const fs::path dir = home.home() / ".corvanta";
  EXPECT_EQ(token.size(), 43u);
  EXPECT_TRUE(url_safe(token)) << token;
  EXPECT_EQ(read_file(dir / "daemon.token"), token);  // no line end
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(read_file(dir / "daemon.secret"), secret);
  EXPECT_EQ(mode_of(dir / "daemon.token"), 0600u);
  EXPECT_EQ(mode_of(dir / "daemon.secret"), 0600u);

  // A second load in the same home stands for a restart: it must return the stored values, or
  // credentials already handed out would stop working.
  EXPECT_EQ(auth::load_or_create_local_token(), token);
  EXPECT_EQ(auth::load_or_create_jwt_secret(), secret);
}

TEST(LocalToken, FileContentIsTrimmedOrReplacedWhenBlank) {
  struct Case {
    std::string content;
    std::optional<std::string> token;  // nullopt: a new one is generated
  };
  // Trimming covers the no-break space U+00A0 as well as ASCII blanks, but only at the ends: the
  // space inside "tok en" stays. Content that is empty after trimming counts as no token.
  for (const Case& c : {Case{"short-token\n", "short-token"}, Case{" \t\u00a0tok en\r\n", "tok en"},
                        Case{"", std::nullopt}, Case{" \n\t ", std::nullopt}}) {
    TestHome home;
    const fs::path file = home.home() / ".corvanta" / "daemon.token";
    write_file(file, c.content);
    ::chmod(file.c_str(), 0644);
    const std::string token = auth::load_or_create_local_token();
    if (c.token) {
      EXPECT_EQ(token, *c.token);
      // Trimming applies to the returned value only; the file keeps its line end.
      EXPECT_EQ(read_file(file), c.content);  // left as it was
    } else {
      EXPECT_EQ(token.size(), 43u);
      EXPECT_EQ(read_file(file), token);
      // The blank file was 0644, so this shows that replacing it also narrows the mode.
      EXPECT_EQ(mode_of(file), 0600u);
    }
  }
}

TEST(LocalToken, TokenThatIsNotUtf8EndsStartUpAndStays) {
  TestHome home;
  const fs::path file = home.home() / ".corvanta" / "daemon.token";
  // The bytes 0xff and 0xfe never occur in valid UTF-8.
  write_file(file, "abc\xff\xfe");
  EXPECT_ANY_THROW(auth::load_or_create_local_token());
  // The loader throws instead of generating a new token, so the existing content is not
  // overwritten.
  EXPECT_EQ(read_file(file), "abc\xff\xfe");
}

TEST(JwtSecret, ShortFilesAreReplacedOthersUsedWhole) {
  // 31 and 32 lie on either side of the minimum length; 0 and 1000 cover an empty and a long file.
  for (const std::size_t size : {0u, 31u, 32u, 1000u}) {
    TestHome home;
    const fs::path file = home.home() / ".corvanta" / "daemon.secret";
    // Builds exactly size bytes, the last a line end. For 32 that is 31 letters plus "\n", which
    // would fall below the minimum if it were trimmed, so acceptance shows that the secret, unlike
    // the token, is used whole.
    const std::string content = std::string(size == 0 ? 0 : size - 1, 'k') + (size == 0 ? "" : "\n");
    write_file(file, content);
    const std::string secret = auth::load_or_create_jwt_secret();
    if (size >= 32) {
      EXPECT_EQ(secret, content) << size;
    } else {
      EXPECT_EQ(secret.size(), 64u) << size;
      EXPECT_EQ(read_file(file), secret);
      EXPECT_EQ(mode_of(file), 0600u);
    }
  }
}

// Tokens made by an independent encoder (PyJWT), run as a child.
TEST(Authenticate, AcceptsTheLocalTokenAndValidHs256TokensOnly) {
  const std::string secret = "0123456789abcdef0123456789abcdef-the-daemon-secret";
  // A fixed time shared by the encoder and the check keeps the one-second differences below exact.
  const std::int64_t now = 1'750'000'000;
  // The script prints one token per line, and the case table refers to them by position, so both
  // must stay in the same order. A claim set to None is left out of the token, which is how the
  // one without iat is made.
  const char* script = R"PY(
import sys, jwt
secret, now = sys.argv[1].encode(), int(sys.argv[2])
def claims(**over):
    c = {"node_id": "node-7", "scopes": ["read", "write"], "iat": now, "exp": now + 3600}
    c.update(over)
    return {k: v for k, v in c.items() if v is not None}
tokens = [
    jwt.encode(claims(), secret, algorithm="HS256"),
    jwt.encode(claims(exp=now - 30), secret, algorithm="HS256"),
    jwt.encode(claims(exp=now - 61), secret, algorithm="HS256"),
    jwt.encode(claims(), secret, algorithm="HS512"),
    jwt.encode(claims(), None, algorithm="none"),
    jwt.encode(claims(aud="someone"), secret, algorithm="HS256"),
    jwt.encode(claims(aud=["a", "b"]), secret, algorithm="HS256"),
    jwt.encode(claims(iat=None), secret, algorithm="HS256"),
    jwt.encode(claims(extra={"x": 1}), secret, algorithm="HS256"),
    jwt.encode(claims(), b"another secret of enough length!!", algorithm="HS256"),
    jwt.encode(claims(exp=float(now + 3600) + 0.5), secret, algorithm="HS256"),
    jwt.encode(claims(scopes="read"), secret, algorithm="HS256"),
    jwt.encode(claims(iat=now + 60), secret, algorithm="HS256"),
    jwt.encode(claims(iat=now + 61), secret, algorithm="HS256"),
]
print("\n".join(tokens))
)PY";
  // The secret and time are passed as arguments, so the script signs with the same values that the
  // config uses.
  corvanta::process::Command py{"/usr/bin/python3", {"-c", script, secret, std::to_string(now)}};
  const auto run = corvanta::process::run(py);
  // Stops with the child's error output if Python or its jwt module cannot run.
  ASSERT_TRUE(run.status.success()) << run.err;
  std::vector<std::string> jwts;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) jwts.push_back(line);
  // The table reads up to jwts[13], so a short list must end the test here.
  ASSERT_EQ(jwts.size(), 14u);

  const std::string local = "local-token-of-43-characters-abcdefghijklmn";
  const auth::AuthConfig config{local, secret};
  // held until exp plus the leeway
  const auth::AuthResult node7{"node-7", {"read", "write"}, now + 3600 + 60};
  // exp is 30 seconds past, but with the leeway of 60 the result holds until now + 30. An exp of
  // now - 61 would give now - 1, which is already over, so that token is refused.
  const auth::AuthResult node7_expiring{"node-7", {"read", "write"}, now - 30 + 60};
  struct Case {
    const char* name;
    std::string token;
    std::optional<auth::AuthResult> accepted;  // nullopt: "Invalid JWT token"
  };
  // The local token must match exactly and gives scope "*" with no expiry. The leeway also applies
  // to iat: now + 60 is accepted and now + 61 refused.
  const Case cases[] = {
      {"local token", local, auth::AuthResult{"local", {"*"}, std::nullopt}},
      {"local token with a line end", local + "\n", std::nullopt},
      {"local token changed", "x" + local.substr(1), std::nullopt},
      {"empty", "", std::nullopt},
      {"valid HS256", jwts[0], node7},
      {"expired within the leeway", jwts[1], node7_expiring},
      {"expired beyond the leeway", jwts[2], std::nullopt},
      {"HS512", jwts[3], std::nullopt},
      {"none", jwts[4], std::nullopt},
      {"string aud", jwts[5], std::nullopt},
      {"array aud", jwts[6], std::nullopt},
      {"missing iat", jwts[7], std::nullopt},
      {"extra member", jwts[8], node7},
      {"wrong secret", jwts[9], std::nullopt},
      {"fractional exp", jwts[10], std::nullopt},
      {"scopes not a list", jwts[11], std::nullopt},
      {"issued within the leeway ahead", jwts[12], node7},
      {"issued further ahead than the leeway", jwts[13], std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      EXPECT_EQ(auth::authenticate_at(config, c.token, now), *c.accepted);
    } else {
      // Written as try and catch so that the message can be compared as well as the type; each
      // refused case in the table gives the same text.
      try {
        auth::authenticate_at(config, c.token, now);
        ADD_FAILURE() << "accepted";
      } catch (const auth::AuthError& e) {
        EXPECT_STREQ(e.what(), "Invalid JWT token");
      }
    }
  }

  // without a secret only the local token can match
  const auth::AuthConfig local_only{local, std::nullopt};
  // The token is one that was accepted above; without a secret it cannot be verified, and the
  // message says that no method matched.
  try {
    auth::authenticate(local_only, jwts[0]);
    ADD_FAILURE() << "accepted";
  } catch (const auth::AuthError& e) {
    EXPECT_STREQ(e.what(), "No valid authentication method matched");
  }
}

TEST(KeyFiles, SpecialEntriesFailNamingTheFileAndWideFilesAreMadeOwnerOnly) {
  using Load = std::string (*)();
  const std::pair<const char*, Load> files[] = {{"daemon.token", auth::load_or_create_local_token},
                                                {"daemon.secret", auth::load_or_create_jwt_secret}};
  // Both loaders must treat the file itself alike, so each goes through the same two cases.
  for (const auto& [name, load] : files) {
    SCOPED_TRACE(name);
    {
      TestHome home;
      const fs::path file = home.home() / ".corvanta" / name;
      fs::create_directories(file.parent_path());
      // Opening a FIFO for reading normally blocks until a writer appears, so the loader has to
      // refuse it with an error for start-up not to hang.
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      try {
        load();
        ADD_FAILURE() << "no error";
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "cannot read " + file.string() + ": not a regular file");
      }
    }
    {
      TestHome home;
      const fs::path file = home.home() / ".corvanta" / name;
      // 64 letters with no blanks are long enough for the secret and unchanged by the token's
      // trimming, so both loaders return them as they are.
      const std::string content(64, 'k');
      write_file(file, content);
      ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
      EXPECT_EQ(load(), content);
      // Loading an existing file that others could read narrows its mode to the owner and keeps
      // the key.
      EXPECT_EQ(mode_of(file), 0600u);
    }
  }
}
