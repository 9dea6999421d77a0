/*
 * Tests the application's built-in configuration: version parsing, the assembled context, the
 * updater's address and key, and the window icon. The expected values are written out here, so a
 * change to the configuration has to be made in both places.
 */
#include "app/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvanta/crypto/crypto.h"
#include "corvanta/json/write.h"

namespace corvanta::desktop::app {
namespace {

TEST(Config, SemanticVersions) {
  struct Case {
    const char* text;
    std::optional<SemVer> version;
  };
  // The refused rows cover a leading zero, too few and too many parts, an empty pre-release after
  // the dash, and a part that is no number.
  const Case cases[] = {
      {"0.3.4", SemVer{0, 3, 4, "", ""}},
      {"1.20.300-rc.1+build-7", SemVer{1, 20, 300, "rc.1", "build-7"}},
      {"01.2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text), c.version) << c.text;
}

TEST(Config, ContextCarriesIdentityWindowPackageAndIntegrations) {
  const AppContext ctx = build_app_context();
  EXPECT_EQ(ctx.config.product_name, "Corvanta");
  EXPECT_EQ(ctx.config.identifier, "com.corvanta.app");
  EXPECT_EQ(ctx.config.version, CORVANTA_VERSION);
  // ASSERT, because the next line indexes the first window.
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const WindowConfig& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Corvanta");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ((std::array{w.width, w.height, w.min_width, w.min_height}), (std::array{1200, 800, 800, 600}));
  EXPECT_TRUE(w.centered);

#ifdef NDEBUG
  EXPECT_FALSE(ctx.config.dev_url) << "a Release build knows no development server";
#else
  EXPECT_EQ(ctx.config.dev_url, "http://localhost:5599/");
#endif

  EXPECT_EQ(ctx.package.name, "Corvanta");
  EXPECT_EQ(ctx.package.package_name, "corvanta-desktop");
  EXPECT_EQ(ctx.package.version, parse_semver(CORVANTA_VERSION));
  // The size counts bytes, not characters: the dash looked for on the next line takes three of the
  // 97.
  EXPECT_EQ(ctx.package.description.size(), 97u);
  EXPECT_NE(ctx.package.description.find("\xE2\x80\x94"), std::string_view::npos);
  EXPECT_EQ(ctx.config.external_bins, std::vector<std::string>{"binaries/corvanta-daemon"});

  // Compares serialized text, so key order counts. Endpoint and key are inserted as they are,
  // which works as long as they hold nothing that JSON escapes.
  EXPECT_EQ(json::to_string(ctx.config.plugins),
            std::string(R"({"deep-link":{"desktop":{"schemes":["corvanta"]},"mobile":[]},"shell":{"open":true},)") +
                R"("updater":{"endpoints":[")" + std::string(kUpdaterEndpoint) + R"("],"pubkey":")" +
                std::string(kUpdaterPublicKey) + R"("}})");
}

TEST(Config, UpdaterEndpointSendsTheChannelSegmentAsWritten) {
  EXPECT_TRUE(kUpdaterEndpoint.starts_with("https://"));
  // The channel segment and the braces must survive as literal text; nothing may expand them while
  // the address is built.
  EXPECT_NE(kUpdaterEndpoint.find("/$CORVANTA_UPDATE_CHANNEL/{{target}}/{{arch}}/{{current_version}}"),
            std::string_view::npos);
  EXPECT_TRUE(kUpdaterEndpoint.ends_with("{{current_version}}"));
}

// The public key is a whole minisign public-key file: the comment naming
// the key id, then the Ed25519 key ("Ed", the same id, 32 bytes).
TEST(Config, UpdaterKeyIsAMinisignPublicKeyFile) {
  // The file has 55 + 1 + 56 + 1 = 113 bytes, and base64 turns 113 bytes into 38 groups of 4,
  // which is 152 characters.
  ASSERT_EQ(kUpdaterPublicKey.size(), 152u);
  auto file = crypto::base64_decode(kUpdaterPublicKey);
  ASSERT_TRUE(file);
  const std::string& text = *file;
  auto nl = text.find('\n');
  ASSERT_EQ(nl, 55u);
  ASSERT_EQ(text.size(), 55u + 1 + 56 + 1);
  ASSERT_EQ(text.back(), '\n');
  const std::string comment = text.substr(0, nl), key_line = text.substr(nl + 1, 56);
  ASSERT_TRUE(comment.starts_with("untrusted comment: minisign public key "));
  // The last 16 characters of the comment are the key id, 8 bytes in hex.
  const std::string id_hex = comment.substr(comment.size() - 16);
  auto key = crypto::base64_decode(key_line);
  ASSERT_TRUE(key);
  // 2 bytes of algorithm, 8 of id and 32 of key make 42, which is also why the key line has 56
  // characters.
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');
  // the id is stored little-endian and written as hex from its last byte
  std::string id;
  // Bytes 2 to 9 hold the id. The cast keeps a byte above 7F from being formatted as a negative
  // number.
  for (int i = 9; i >= 2; --i) id += fmt::format("{:02X}", static_cast<unsigned char>((*key)[i]));
  EXPECT_EQ(id, id_hex);
}

TEST(Config, WindowIconIs32By32Rgba) {
  const WindowIcon icon = window_icon();
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  // 32 * 32 pixels of 4 bytes make 4096; the check has to stop the test before the spans below are
  // taken.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // The four bytes of one pixel, stored row by row: (16, 3) starts at (3 * 32 + 16) * 4 = 448, and
  // its alpha is the byte at 451.
  auto at = [&](int x, int y) { return icon.rgba.subspan(static_cast<std::size_t>((y * 32 + x) * 4), 4); };
  // drawn, not blank: transparent corners, opaque inside
  EXPECT_EQ(at(0, 0)[3], 0);
  EXPECT_EQ(at(31, 31)[3], 0);
  EXPECT_EQ(at(16, 3)[3], 255);
}

}  // namespace
}  // namespace corvanta::desktop::app
