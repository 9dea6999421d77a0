#pragma once
// A picture of the screen the window was closed on, drawn at the next start
// as static HTML inside the page before any of its scripts run. The page
// makes it at close; the shell keeps it in the window's data folder and
// puts it into the page once. It is text read from disk, so it passes a
// strict gate each time it crosses: the JSON's shape exactly, and HTML as a
// browser serialises a DOM, with tags and attributes from fixed lists of
// what can neither load nor run anything. Anything else drops the whole
// picture; nothing is repaired.
//
// The file: {"version":1,"width":W,"height":H,"styles":[keys],"html":"..."}
// (W and H the page's inner size when it was kept, the styles the asset
// keys of the style sheets the picture needs, in order).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::desktop::assets {

// The picture's file in the window's data folder.
inline constexpr std::string_view kKeptScreenFile = "kept-screen.json";
inline constexpr std::size_t kKeptHtmlMaxBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kKeptStylesMax = 16;
inline constexpr unsigned kKeptSideMax = 20000;
// The deepest a picture's elements nest (a screen's are far shallower; the
// gate's checks of what is open around a tag stay linear in the picture),
// and the refusal of one deeper.
inline constexpr std::size_t kKeptDepthMax = 256;
inline constexpr std::string_view kKeptTooDeep = "elements nested deeper than a picture's";
// The longest file the gate passes (and so the longest one read back): the
// html at its bound with every byte written as \u00XX, and room for the rest.
inline constexpr std::size_t kKeptFileMaxBytes = 6 * kKeptHtmlMaxBytes + 64 * 1024;

struct KeptScreen {
  unsigned width = 0, height = 0;
  std::vector<std::string> style_texts;  // the style sheets' texts, in the picture's order
  std::string html;
};

// A style sheet's text by its asset key; nullopt when there is no such key.
using StyleLookup = std::function<std::optional<std::string>(std::string_view key)>;

// The gate's decision: the picture, or why it was refused (a fixed text,
// never any of the picture's own).
struct KeptGate {
  std::optional<KeptScreen> screen;
  std::string_view refused;
};
// The picture in `json` when it passes the gate, its styles' texts found
// through `styles` (a key not "/assets/<name>.css", not found, or whose
// text could end its style element refuses the picture). Linear in the
// input's length.
KeptGate kept_screen_gate(std::string_view json, const StyleLookup& styles);
// Empty when `html` is what a browser's serialiser writes with the listed
// tags and attributes only, balanced; else why not.
std::string_view kept_html_refusal(std::string_view html);

// The page with the picture in it: the style sheets as style elements with
// the page's nonce before </head>, the HTML in an element of id
// "kept-screen" (with data-width and data-height) right after the empty
// root element. The page's module entry in its head is taken out and named
// by the picture's data-entry: the page's script after the picture runs it
// once the picture is drawn. A page lacking either place is returned as it
// was.
std::string with_kept_screen(std::string page, const KeptScreen& screen, std::string_view nonce);

}  // namespace corvanta::desktop::assets
