/*
 * Answers the window's requests from a sorted table of Brotli-compressed files. A request path is
 * resolved to a key, the file is decompressed, and its type is taken from the key found. Pages go
 * further: one fresh nonce is written into the page, into the style sheets of a kept picture if
 * one passes its gate, and into the policy header, so all three must come from the same call. The
 * kept picture is read from a folder and its file removed, and the page's theme colour is parsed
 * from its text.
 */
#include "assets/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <stdexcept>

#include "corvanta/crypto/crypto.h"
#include "corvanta/files/files.h"
#include "corvanta/log/log.h"

namespace corvanta::desktop::assets {
namespace {

// Judged by the suffix alone, case-sensitively. ".woff2" does not end with ".woff", so the order
// of those two tests does not matter.
std::string_view mime_of(std::string_view key) {
  auto ends = [&](std::string_view ext) { return key.ends_with(ext); };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  if (ends(".ttf")) return "font/ttf";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// The policy's directives in order; the hosts of the cloud services the
// front end may reach directly.
constexpr std::string_view kDefaultSrc = "default-src 'self' http://localhost:* ws://localhost:*";
// Has to end inside script-src, without a semicolon, because content_security_policy appends the
// script hashes directly to it.
constexpr std::string_view kScriptSrc =
    "script-src 'self' 'unsafe-inline' http://localhost:* https://auth.corvanta.dev https://*.clerk.com "
    "https://*.clerk.accounts.dev";
// Ends inside its directive like kScriptSrc, since the nonce is appended to it.
constexpr std::string_view kStyleSrc =
    "style-src 'self' 'unsafe-inline' http://localhost:* https://fonts.googleapis.com https://*.clerk.com "
    "https://*.clerk.accounts.dev";
// Style attributes, and nothing else: style-src names a nonce, which turns
// its 'unsafe-inline' off for attributes too, and the terminal's renderer
// sets a 24-bit colour as a style attribute of its cell (refused, the text
// came out in the default colour with no background). Elements still need
// the nonce.
constexpr std::string_view kStyleSrcAttr = "style-src-attr 'unsafe-inline'";
constexpr std::string_view kRest =
    "img-src 'self' data: blob:; "
    "connect-src 'self' ws://127.0.0.1:* http://127.0.0.1:* ws://localhost:* http://localhost:* "
    "https://auth.corvanta.dev https://*.clerk.com https://*.clerk.dev https://*.clerk.accounts.dev "
    "https://corvanta.clerk.accounts.dev https://api.anthropic.com https://api.openai.com "
    "https://generativelanguage.googleapis.com https://api.mistral.ai https://api.groq.com "
    "https://openrouter.ai https://api.deepseek.com https://api.x.ai https://api.together.xyz "
    "https://api.fireworks.ai https://api.perplexity.ai https://api.minimax.chat https://api.cohere.com "
    "https://fonts.googleapis.com https://api.corvanta.dev https://gateway.corvanta.dev "
    "https://updates.corvanta.dev https://api.firecrawl.dev https://liveview.firecrawl.dev "
    "wss://liveview.firecrawl.dev; "
    "font-src 'self' data: http://localhost:* https://fonts.gstatic.com https://*.clerk.com "
    "https://*.clerk.accounts.dev; "
    "frame-src http://localhost:* https://auth.corvanta.dev https://*.clerk.com https://*.clerk.accounts.dev "
    "https://accounts.google.com https://github.com https://appleid.apple.com https://liveview.firecrawl.dev; "
    "worker-src 'self' blob: http://localhost:*; "
    // the answers read aloud: WAV bytes from the daemon, played from a blob
    // the page made (the default sources name no blob:, and refused them)
    "media-src 'self' blob:";

// The binary search relies on the table being sorted by key in string_view order; an entry out of
// order could be missed. lower_bound gives the first key not less than the one asked for, hence
// the equality test. The pointer refers to the table's own entry.
const Asset* find(std::string_view key) {
  auto t = table();
  auto it = std::lower_bound(t.begin(), t.end(), key, [](const Asset& a, std::string_view k) { return a.key < k; });
  return it != t.end() && it->key == key ? &*it : nullptr;
}

}  // namespace

// Decompresses anew on each call and returns a string the caller owns; nothing is cached.
std::optional<std::string> get(std::string_view key) {
  const Asset* a = find(key);
  if (a == nullptr) return std::nullopt;
  std::string out(a->size, '\0');
  // In and out: the buffer's capacity going in, the bytes written coming out. A stream longer than
  // the table's size fails to decode, and a shorter one is caught by comparing the two sizes.
  std::size_t size = out.size();
  auto r = BrotliDecoderDecompress(a->compressed.size(), reinterpret_cast<const uint8_t*>(a->compressed.data()), &size,
                                   reinterpret_cast<uint8_t*>(out.data()));
  // the table is built with the program: a stream that does not decode is a broken build
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != a->size)
    throw std::logic_error("asset " + std::string(key) + " does not decompress");
  return out;
}

// Drops one leading slash, since the candidates add their own. For "/settings" the keys tried are
// "/settings", "/settings.html", "/settings/index.html" and "/index.html"; for "/" the first is
// already "/index.html". A missing picture or script therefore also ends at the index page, as
// text/html, because the type follows the key found and not the path asked for.
Served resolve(std::string_view path) {
  std::string p(path);
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  if (p.empty()) p = "index.html";
  auto& lg = log::logger("corvanta_desktop::assets");
  for (std::string key : {"/" + p, "/" + p + ".html", "/" + p + "/index.html", std::string("/index.html")}) {
    if (auto body = get(key)) return {key, std::move(*body), std::string(mime_of(key))};
    lg.debug("asset {} not found, trying the next fallback", key);
  }
  throw std::logic_error("the asset table has no /index.html");
}

std::string content_security_policy(std::string_view style_nonce) {
  std::string csp(kDefaultSrc);
  csp += "; ";
  csp += kScriptSrc;
  // Still inside script-src: the separator that ends the directive comes only after this loop.
  for (auto h : script_hashes()) {
    csp += ' ';
    csp += h;
  }
  csp += "; ";
  csp += kStyleSrc;
  // An empty nonce adds no source, which leaves style-src's 'unsafe-inline' in force.
  if (!style_nonce.empty()) {
    csp += " 'nonce-";
    csp += style_nonce;
    csp += '\'';
  }
  csp += "; ";
  csp += kStyleSrcAttr;
  csp += "; ";
  csp += kRest;
  return csp;
}

// The test is on the resolved key, so a path that falls back to the index page is treated as a
// page too. Other files get only a Content-Type and never call take_picture, so a source that
// gives its picture once is not used up by a style sheet's request.
Answer answer(std::string_view path, const PictureSource& take_picture) {
  auto served = resolve(path);
  Answer out{std::move(served.key), std::move(served.body), {}};
  if (out.key.ends_with(".html")) {
    const std::string nonce = make_style_nonce();
    out.body = with_style_nonce(std::move(out.body), nonce);
    // after the nonce is in: a placeholder in the picture stays text
    if (auto picture = take_picture ? take_picture() : std::nullopt) {
      // A refused picture costs only a debug line; the page is then sent without it.
      auto gate = kept_screen_gate(*picture);
      if (gate.screen)
        out.body = with_kept_screen(std::move(out.body), *gate.screen, nonce);
      else
        log::logger("corvanta_desktop::assets").debug("kept picture of the screen refused: {}", gate.refused);
    }
    out.headers.emplace_back("Content-Security-Policy", content_security_policy(nonce));
  }
  out.headers.emplace_back("Content-Type", std::move(served.mime));
  return out;
}

// Supplies get as the style lookup: a key missing from the table comes back as nullopt, which the
// gate refuses.
KeptGate kept_screen_gate(std::string_view json) {
  return kept_screen_gate(json, [](std::string_view key) { return get(key); });
}

std::optional<std::string> take_kept_screen(const std::filesystem::path& folder) {
  auto& lg = log::logger("corvanta_desktop::assets");
  const auto file = folder / kKeptScreenFile;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link is seen as a link and not read through,
  // even when it points to a regular file.
  const auto status = std::filesystem::symlink_status(file, ec);
  if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  std::optional<std::string> text;
  if (status.type() != std::filesystem::file_type::regular) {
    lg.debug("kept picture of the screen is no regular file");
  } else {
    // A failed read leaves text empty and goes on to the removal below.
    try {
      text = files::read_regular(file, kKeptFileMaxBytes);
    } catch (const std::system_error& e) {
      lg.debug("kept picture of the screen not read: {}", e.code().message());
    }
  }
  // remove returns false without an error when the file is already gone, so only a real failure is
  // logged. The text was read before this, so it is returned even if the removal fails.
  if (!std::filesystem::remove(file, ec) && ec) lg.debug("kept picture of the screen not removed: {}", ec.message());
  return text;
}

std::string make_style_nonce() { return crypto::base64_encode(crypto::random_bytes(16)); }

// Each search resumes after the nonce just inserted, so inserted text is never scanned again and
// the loop ends whatever the nonce holds.
std::string with_style_nonce(std::string page, std::string_view nonce) {
  for (auto pos = page.find(kStyleNoncePlaceholder); pos != std::string::npos;
       pos = page.find(kStyleNoncePlaceholder, pos + nonce.size()))
    page.replace(pos, kStyleNoncePlaceholder.size(), nonce);
  return page;
}

// Works on plain text, without an HTML parser: the attributes must be spelled exactly as below,
// with double quotes. For "#1e1e2e" the pairs give 1*16+14 = 30, 30 and 2*16+14 = 46.
std::optional<Colour> theme_colour(std::string_view page) {
  constexpr std::string_view kMeta = "name=\"theme-color\"", kContent = "content=\"#";
  const auto meta = page.find(kMeta);
  if (meta == std::string_view::npos) return std::nullopt;
  const auto tag_end = page.find('>', meta);
  // Searches from the tag's '<' up to its '>', so content may stand before or after name, and
  // another tag's content is not taken.
  const auto content = page.substr(0, tag_end).find(kContent, page.rfind('<', meta));
  // Seven characters are needed: six digits and the closing quote. Checking the length first keeps
  // hex[6] within the view.
  if (content == std::string_view::npos || content + kContent.size() + 7 > page.size()) return std::nullopt;
  const std::string_view hex = page.substr(content + kContent.size(), 7);
  // The quote must follow the sixth digit, which refuses longer forms such as "#rrggbbaa".
  if (hex[6] != '"') return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  unsigned char rgb[3];
  for (int i = 0; i < 3; ++i) {
    const int high = digit(hex[i * 2]), low = digit(hex[i * 2 + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    rgb[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return Colour{rgb[0], rgb[1], rgb[2]};
}

// A missing index page and one without a readable colour both give the default Colour, but a page
// that fails to decompress still throws from get.
Colour page_background() {
  const auto page = get("/index.html");
  return (page ? theme_colour(*page) : std::nullopt).value_or(Colour{});
}

}  // namespace corvanta::desktop::assets
