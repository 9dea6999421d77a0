#include "assets/assets.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "corvanta/crypto/crypto.h"

namespace corvanta::desktop::assets {
namespace {

TEST(Assets, KeysSortedUniqueAndNamedByContent) {
  auto t = table();
  ASSERT_GE(t.size(), 3u);
  for (std::size_t i = 1; i < t.size(); ++i) EXPECT_LT(t[i - 1].key, t[i].key);
  for (const auto& a : t) {
    if (a.key == "/index.html") continue;
    // "/assets/" stem "-" 8 characters of [A-Za-z0-9_-] "." extension
    auto name = a.key.substr(std::string_view("/assets/").size());
    ASSERT_TRUE(a.key.starts_with("/assets/")) << a.key;
    auto dot = name.rfind('.');
    ASSERT_NE(dot, std::string_view::npos);
    ASSERT_GE(dot, 9u);
    EXPECT_EQ(name[dot - 9], '-') << a.key;
    for (char c : name.substr(dot - 8, 8))
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') << a.key;
    auto body = get(a.key);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), a.size);
  }
}

// The script files, and the page's own inline scripts (a script element
// with no src), each by the hash of its exact text.
TEST(Assets, ScriptHashesAreThoseOfTheScripts) {
  std::vector<std::string> want;
  const auto hash = [&](std::string_view text) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    want.push_back("'sha256-" + crypto::base64_encode(std::string_view(reinterpret_cast<char*>(d), sizeof d)) + "'");
  };
  for (const auto& a : table()) {
    if (a.key.ends_with(".js")) hash(*get(a.key));
  }
  const std::string page = *get("/index.html");
  for (auto at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1)) {
    const auto open_end = page.find('>', at);
    if (page.substr(at, open_end - at).find(" src=") != std::string::npos) continue;
    hash(std::string_view(page).substr(open_end + 1, page.find("</script>", open_end) - open_end - 1));
  }
  std::sort(want.begin(), want.end());
  std::vector<std::string> got(script_hashes().begin(), script_hashes().end());
  EXPECT_EQ(got, want);
  for (const auto& h : got) EXPECT_EQ(h.size(), 53u);
}

// The page names the main module and the style sheet; every other file
// (the screens' modules, the fonts) is named by the page or by a file the
// page reaches, so none is in the table for nothing.
TEST(Assets, PageNamesTheBuiltFilesAndPaintsDark) {
  auto page = get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(page->find("#0d0d0d"), std::string::npos);
  EXPECT_NE(page->find(kStyleNoncePlaceholder), std::string::npos);
  EXPECT_NE(page->find("<script type=\"module\""), std::string::npos);
  std::vector<std::string> reached{*page};
  std::set<std::string_view> named;
  bool script = false, sheet = false;
  for (std::size_t i = 0; i < reached.size(); ++i) {
    for (const auto& a : table()) {
      if (a.key == "/index.html" || named.contains(a.key)) continue;
      auto file = a.key.substr(std::string_view("/assets/").size());
      if (reached[i].find(file) == std::string::npos) continue;
      named.insert(a.key);
      reached.push_back(*get(a.key));
      if (i == 0 && a.key.ends_with(".js")) script = true;
      if (i == 0 && a.key.ends_with(".css")) sheet = true;
    }
  }
  EXPECT_TRUE(script && sheet) << "the page names its module and its style sheet";
  for (const auto& a : table()) {
    if (a.key != "/index.html") {
      EXPECT_TRUE(named.contains(a.key)) << a.key << " is named by no file the page reaches";
    }
  }
}

// The window and its view are given the page's background before their
// first frame: the colour the page's theme-color names, which its own
// inline style paints it in.
TEST(Assets, ThePageBackgroundIsTheColourThePageNames) {
  const auto page = get("/index.html");
  ASSERT_TRUE(page);
  const Colour background = page_background();
  const std::string hex = fmt::format("#{:02x}{:02x}{:02x}", background.red, background.green, background.blue);
  EXPECT_EQ(hex, "#0d0d0d");
  // the inline style paints the page in the same colour, before any script
  const auto style = page->find("<style");
  ASSERT_NE(style, std::string::npos);
  EXPECT_NE(page->substr(style, page->find("</style>") - style).find("background:" + hex), std::string::npos) << *page;

  const struct {
    std::string_view page;
    std::optional<Colour> colour;
  } cases[] = {
      {R"(<meta name="theme-color" content="#0d0d0d">)", Colour{13, 13, 13}},
      {R"(<meta content="#FFaa01" name="theme-color">)", Colour{255, 170, 1}},
      {R"(<meta name="description" content="#123456"><meta name="theme-color" content="#010203">)", Colour{1, 2, 3}},
      {R"(<meta name="theme-color" content="black">)", std::nullopt},
      {R"(<meta name="theme-color" content="#12345">)", std::nullopt},
      {R"(<meta name="theme-color" content="#12345g">)", std::nullopt},
      {R"(<meta name="theme-color">)", std::nullopt},
      {R"(<meta name="theme-color" content="#1234)", std::nullopt},
      {"<title>no colour</title>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(theme_colour(c.page), c.colour) << c.page;
}

TEST(Assets, RequestsResolveThroughTheFallbacks) {
  std::string script;
  for (const auto& a : table()) {
    if (a.key.ends_with(".js")) script = std::string(a.key);
  }
  struct Case {
    std::string path;
    std::string key;
    std::string mime;
  };
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/settings/profile", "/index.html", "text/html"},
      {script, script, "text/javascript"},
      {script.substr(1), script, "text/javascript"},
      {"/INDEX.HTML", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto s = resolve(c.path);
    EXPECT_EQ(s.key, c.key) << c.path;
    EXPECT_EQ(s.mime, c.mime) << c.path;
  }
  EXPECT_EQ(get("/Index.html"), std::nullopt);
}

TEST(Assets, PolicyDirectivesInOrderWithHashesAndNonce) {
  const std::string csp = content_security_policy("N0nce");
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    auto end = csp.find("; ", start);
    auto directive = csp.substr(start, end == std::string::npos ? std::string::npos : end - start);
    names.push_back(directive.substr(0, directive.find(' ')));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "style-src", "style-src-attr", "img-src",
                                             "connect-src", "font-src", "frame-src", "worker-src", "media-src"}));
  EXPECT_FALSE(csp.ends_with(";"));
  for (auto h : script_hashes()) EXPECT_NE(csp.find(std::string(h)), std::string::npos);
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline'"), std::string::npos);
  EXPECT_NE(csp.find("'nonce-N0nce'"), std::string::npos);
  // style attributes (a terminal cell's 24-bit colour) and nothing else: style elements still need the nonce
  EXPECT_NE(csp.find("'nonce-N0nce'; style-src-attr 'unsafe-inline'; img-src"), std::string::npos);
  EXPECT_NE(csp.find("connect-src 'self' ws://127.0.0.1:* http://127.0.0.1:*"), std::string::npos);
  // an answer's image would be fetched from its address without a click
  EXPECT_NE(csp.find("; img-src 'self' data: blob:; "), std::string::npos);
  // audio made in the page plays; nothing from elsewhere does
  EXPECT_TRUE(csp.ends_with("; media-src 'self' blob:"));

  auto a = make_style_nonce();
  EXPECT_NE(a, make_style_nonce());
  EXPECT_EQ(with_style_nonce("<style nonce=\"__CORVANTA_STYLE_NONCE__\">", a), "<style nonce=\"" + a + "\">");
}

// What the window sends for a page and for a file: a page carries a fresh
// nonce and the policy that names it; a file its type alone.
TEST(Assets, AnAnswerCarriesTheHeadersTheWindowSends) {
  const auto page = answer("/some/route");
  EXPECT_EQ(page.key, "/index.html");
  const std::string marked = "<style nonce=\"";
  const auto at = page.body.find(marked);
  ASSERT_NE(at, std::string::npos);
  const auto from = at + marked.size();
  const std::string nonce = page.body.substr(from, page.body.find('"', from) - from);
  EXPECT_EQ(page.body.find(kStyleNoncePlaceholder), std::string::npos);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(page.headers,
            (Headers{{"Content-Security-Policy", content_security_policy(nonce)}, {"Content-Type", "text/html"}}));
  EXPECT_EQ(answer("/").body.find("<style nonce=\"" + nonce + "\">"), std::string::npos) << "each page its own nonce";

  std::string_view script;
  for (const auto& a : table())
    if (a.key.ends_with(".js")) script = a.key;
  const auto file = answer(script);
  EXPECT_EQ(file.headers, (Headers{{"Content-Type", "text/javascript"}}));
  EXPECT_EQ(file.body, get(script));
}

}  // namespace
}  // namespace corvanta::desktop::assets
