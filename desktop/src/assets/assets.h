#pragma once
// Serving the built-in front end: files by key, the fallbacks of a page
// request, and the content security policy sent with a page.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/kept_screen.h"
#include "assets/table.h"

namespace corvanta::desktop::assets {

// The placeholder the page's inline style carries as its nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__CORVANTA_STYLE_NONCE__";

// The decompressed file of exactly this key; nullopt for no such key.
std::optional<std::string> get(std::string_view key);

struct Served {
  std::string key;
  std::string body;
  std::string mime;
};
// A request path of the corvanta scheme: "/" + path, then + ".html", then
// + "/index.html", then "/index.html" (client-side routes end at the page).
Served resolve(std::string_view path);

// What the window answers for a request path of its scheme: the file
// resolved as above and the headers sent with it. A page gets a fresh
// style nonce in place of its placeholders and the content security
// policy naming that nonce. The browser tests' host answers with this too,
// so that its pages run under exactly the window's policy.
//
// For a page, take_picture is asked once for a kept picture of the screen
// (the JSON of kept_screen.h); one that passes the gate (with this build's
// style sheets) is drawn in the page, its sheets under the page's nonce.
// Without one the page is exactly the page.
struct Answer {
  std::string key;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};
using PictureSource = std::function<std::optional<std::string>()>;
Answer answer(std::string_view path, const PictureSource& take_picture = {});

// The gate of kept_screen.h with the style sheets of the asset table.
KeptGate kept_screen_gate(std::string_view json);
// The picture kept in `folder` (its kKeptScreenFile), and the file removed
// whatever it held, so that a picture is drawn at one start only; nullopt
// when there was none or it could not be read (said at debug level).
std::optional<std::string> take_kept_screen(const std::filesystem::path& folder);

// The policy for a page: fixed directives, the script hashes added to
// script-src and the page's fresh style nonce to style-src.
std::string content_security_policy(std::string_view style_nonce);
// A fresh random nonce (Base64 of 16 bytes).
std::string make_style_nonce();
// The page with every style-nonce placeholder replaced.
std::string with_style_nonce(std::string page, std::string_view nonce);

// The page's background as red, green and blue (0-255): the colour its
// theme-color names ("#rrggbb"), which its own style paints it in before
// any script runs. The window and its view are given it before their first
// frame. Black for a page that names none.
struct Colour {
  unsigned char red = 0, green = 0, blue = 0;
  bool operator==(const Colour&) const = default;
};
Colour page_background();
// The colour a page's text names in its theme-color; nullopt when it names
// none in the #rrggbb form.
std::optional<Colour> theme_colour(std::string_view page);

}  // namespace corvanta::desktop::assets
