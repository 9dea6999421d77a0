#include "assets/kept_screen.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <variant>
#include <vector>

#include "corvanta/json/parse.h"

namespace corvanta::desktop::assets {
namespace {

// What a screen of the front end is drawn with, and nothing that fetches,
// embeds, submits or runs: no script, style, link, iframe, object, img,
// form, template, use, image, foreignObject or animation element. Sorted
// (checked below), lower case.
constexpr std::array<std::string_view, 96> kTags{
    "a",
    "abbr",
    "article",
    "aside",
    "b",
    "bdi",
    "bdo",
    "blockquote",
    "br",
    "button",
    "caption",
    "circle",
    "clippath",
    "code",
    "col",
    "colgroup",
    "dd",
    "defs",
    "del",
    "desc",
    "details",
    "dfn",
    "div",
    "dl",
    "dt",
    "ellipse",
    "em",
    "fieldset",
    "figcaption",
    "figure",
    "footer",
    "g",
    "h1",
    "h2",
    "h3",
    "h4",
    "h5",
    "h6",
    "header",
    "hr",
    "i",
    "input",
    "ins",
    "kbd",
    "label",
    "legend",
    "li",
    "line",
    "lineargradient",
    "main",
    "mark",
    "mask",
    "menu",
    "nav",
    "ol",
    "optgroup",
    "option",
    "output",
    "p",
    "path",
    "polygon",
    "polyline",
    "pre",
    "progress",
    "q",
    "radialgradient",
    "rect",
    "s",
    "samp",
    "section",
    "select",
    "small",
    "span",
    "stop",
    "strong",
    "sub",
    "summary",
    "sup",
    "svg",
    "symbol",
    "table",
    "tbody",
    "td",
    "text",
    "textarea",
    "tfoot",
    "th",
    "thead",
    "time",
    "title",
    "tr",
    "tspan",
    "u",
    "ul",
    "var",
    "wbr",
};
// written without an end tag
constexpr std::array<std::string_view, 5> kVoidTags{"br", "col", "hr", "input", "wbr"};
// What sets an element's look and state, and nothing that names an address
// (href, src, srcset, action, formaction, xlink:href, srcdoc), an id (a
// page's global names and its own elements' ids are the page's), a label's
// target (for) or a handler (on*). aria-* and data-* are allowed apart.
constexpr std::array<std::string_view, 75> kAttributes{
    "autocapitalize",
    "autocomplete",
    "autocorrect",
    "checked",
    "class",
    "clip-path",
    "clip-rule",
    "cols",
    "colspan",
    "cx",
    "cy",
    "d",
    "datetime",
    "dir",
    "disabled",
    "dominant-baseline",
    "draggable",
    "fill",
    "fill-opacity",
    "fill-rule",
    "focusable",
    "font-size",
    "font-weight",
    "gradienttransform",
    "gradientunits",
    "height",
    "hidden",
    "inert",
    "lang",
    "maxlength",
    "minlength",
    "name",
    "offset",
    "opacity",
    "open",
    "placeholder",
    "points",
    "preserveaspectratio",
    "r",
    "readonly",
    "reversed",
    "role",
    "rows",
    "rowspan",
    "rx",
    "ry",
    "scope",
    "selected",
    "spellcheck",
    "start",
    "stop-color",
    "stop-opacity",
    "stroke",
    "stroke-dasharray",
    "stroke-linecap",
    "stroke-linejoin",
    "stroke-opacity",
    "stroke-width",
    "style",
    "tabindex",
    "text-anchor",
    "title",
    "transform",
    "type",
    "value",
    "viewbox",
    "width",
    "wrap",
    "x",
    "x1",
    "x2",
    "xmlns",
    "y",
    "y1",
    "y2",
};

template <std::size_t N>
constexpr bool sorted_unique(const std::array<std::string_view, N>& list) {
  for (std::size_t i = 1; i < N; ++i)
    if (!(list[i - 1] < list[i])) return false;
  return true;
}
static_assert(sorted_unique(kTags) && sorted_unique(kVoidTags) && sorted_unique(kAttributes));

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::binary_search(list.begin(), list.end(), name);
}

constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
// what an attribute's name is read as; a character outside it ends the
// name, and whatever it is then refuses the tag
constexpr bool attribute_char(char c) { return letter_or_digit(c) || c == '-' || c == '_' || c == '.' || c == ':'; }

bool allowed_attribute(std::string_view name) {
  if (listed(kAttributes, name)) return true;
  if (!name.starts_with("aria-") && !name.starts_with("data-")) return false;
  const auto rest = name.substr(5);
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

// Whether `text` holds "</style" in any case: it would end the element the
// sheet is put in.
bool could_end_style(std::string_view text) {
  constexpr std::string_view kEnd = "</style";
  for (auto at = text.find("</"); at != std::string_view::npos; at = text.find("</", at + 2)) {
    const auto tail = text.substr(at, kEnd.size());
    if (tail.size() == kEnd.size() &&
        std::equal(tail.begin(), tail.end(), kEnd.begin(), [](char a, char b) { return lower(a) == b; }))
      return true;
  }
  return false;
}

bool side(const json::Value& v, unsigned& out) {
  if (!v.is_u64() || v.as_u64() < 1 || v.as_u64() > kKeptSideMax) return false;
  out = static_cast<unsigned>(v.as_u64());
  return true;
}

bool is(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// An open element and what is open around it, as far as the parser's
// choices go.
struct Open {
  std::string_view tag;    // from kTags; empty for the picture itself
  std::string_view table;  // the nearest table or part of one open
  bool li = false;         // an li open inside the nearest list
  bool dd = false;         // a dd or dt open inside the nearest dl
  bool a = false, button = false, p = false, select = false;
};

// Where a browser's parser would end open elements that the picture goes
// on to end itself, its later end tags would end elements around it (the
// picture's box, then the page): a start tag inside `parent` refused, or
// what is open once it is.
std::variant<Open, std::string_view> opened(std::string_view tag, const Open& parent) {
  // a title or textarea, or an option, holds text only: the first two are
  // read as text up to their end tag, whatever looks like a tag inside
  if (is(parent.tag, {"title", "textarea", "option"})) return "a tag inside an element that holds text only";
  const auto heading = [](std::string_view name) { return is(name, {"h1", "h2", "h3", "h4", "h5", "h6"}); };
  if (heading(tag) && heading(parent.tag)) return "a heading inside a heading";
  // inside a select only its options are parsed as elements
  if (parent.select && !(is(tag, {"option", "optgroup"}) && is(parent.tag, {"select", "optgroup"})))
    return "a select holding more than options";
  // a table's own parts stand where its parser puts them, and nothing else
  // stands between them
  const std::initializer_list<std::string_view> kTableParts{"caption", "col", "colgroup", "tbody", "td",
                                                            "tfoot",   "th",  "thead",    "tr"};
  const bool part = is(tag, kTableParts);
  if (part) {
    const bool placed = is(tag, {"caption", "colgroup", "tbody", "thead", "tfoot"}) ? parent.tag == "table"
                        : tag == "col"                                              ? parent.tag == "colgroup"
                        : tag == "tr" ? is(parent.tag, {"tbody", "thead", "tfoot"})
                                      : parent.tag == "tr";
    if (!placed) return "a part of a table out of its place";
  } else if (is(parent.table, {"table", "colgroup", "tbody", "thead", "tfoot", "tr"}) ||
             (tag == "table" && parent.table == "caption")) {
    return "a table holding more than its parts";
  }
  // the parser ends the open one of these at the next, through what it holds
  if ((tag == "li" && parent.li) || (is(tag, {"dd", "dt"}) && parent.dd) || (tag == "a" && parent.a) ||
      (tag == "button" && parent.button) || (tag == "p" && parent.p))
    return "an element inside one of its own kind";
  Open now = parent;
  now.tag = tag;
  if (part || tag == "table") now.table = tag;
  if (tag == "li" || is(tag, {"ul", "ol", "menu"})) now.li = tag == "li";
  if (is(tag, {"dd", "dt", "dl"})) now.dd = tag != "dl";
  now.a |= tag == "a";
  now.button |= tag == "button";
  now.p |= tag == "p";
  now.select |= tag == "select";
  return now;
}

}  // namespace

std::string_view kept_html_refusal(std::string_view html) {
  constexpr std::size_t kLongestTag = 14;  // "lineargradient", "radialgradient"
  std::vector<Open> open{Open{}};          // the picture itself first
  std::string name;
  std::size_t i = 0;
  const std::size_t n = html.size();
  for (;;) {
    // text: anything up to the next '<'
    const auto at = html.find('<', i);
    if (at == std::string_view::npos) break;
    i = at + 1;
    const bool end = i < n && html[i] == '/';
    if (end) ++i;
    name.clear();
    while (i < n && letter_or_digit(html[i]) && name.size() <= kLongestTag) name += lower(html[i++]);
    if (name.empty()) return "a '<' that starts no tag";
    const auto tag = std::lower_bound(kTags.begin(), kTags.end(), name);
    if (tag == kTags.end() || *tag != name) return "a tag not on the list";
    const bool void_tag = listed(kVoidTags, name);
    if (end) {
      if (i >= n || html[i] != '>') return "an end tag with more than its name";
      ++i;
      if (void_tag) return "an end tag of an element that has none";
      if (open.size() == 1) return "an end tag with no element open";
      if (open.back().tag != *tag) return "an end tag of another element than the one open";
      open.pop_back();
      continue;
    }
    if (open.size() > kKeptDepthMax) return kKeptTooDeep;
    auto inside = opened(*tag, open.back());
    if (const auto* why = std::get_if<std::string_view>(&inside)) return *why;
    // attributes: each one space, its name, then nothing or ="value"
    for (;;) {
      if (i >= n) return "a tag not closed";
      if (html[i] == '>') {
        ++i;
        break;
      }
      if (html[i] != ' ') return "a tag written otherwise than a browser writes one";
      ++i;
      name.clear();
      while (i < n && attribute_char(html[i])) name += lower(html[i++]);
      if (name.empty()) return "a tag written otherwise than a browser writes one";
      if (!allowed_attribute(name)) return "an attribute not on the list";
      if (i < n && html[i] == '=') {
        ++i;
        if (i >= n || html[i] != '"') return "an attribute value not in double quotes";
        const auto close = html.find('"', i + 1);
        if (close == std::string_view::npos) return "an attribute value not closed";
        i = close + 1;
      }
    }
    if (!void_tag) open.push_back(std::get<Open>(inside));
  }
  return open.size() == 1 ? std::string_view() : "an element not closed";
}

KeptGate kept_screen_gate(std::string_view json, const StyleLookup& styles) {
  if (json.size() > kKeptFileMaxBytes) return {std::nullopt, "longer than a picture may be"};
  // an object of one array: nothing deeper
  auto parsed = json::parse(json, 2);
  if (!parsed) return {std::nullopt, "not JSON, or nested deeper than a picture"};
  if (!parsed->is_object()) return {std::nullopt, "not a JSON object"};
  KeptScreen screen;
  const json::Array* keys = nullptr;
  const std::string* html = nullptr;
  unsigned seen = 0;
  for (const auto& member : parsed->as_object()) {
    unsigned bit = 0;
    bool ok = false;
    const json::Value& v = member.value;
    if (member.name == "version") {
      bit = 1;
      ok = v.is_u64() && v.as_u64() == 1;
    } else if (member.name == "width") {
      bit = 2;
      ok = side(v, screen.width);
    } else if (member.name == "height") {
      bit = 4;
      ok = side(v, screen.height);
    } else if (member.name == "styles") {
      bit = 8;
      ok = v.is_array() && v.as_array().size() <= kKeptStylesMax;
      if (ok) keys = &v.as_array();
    } else if (member.name == "html") {
      bit = 16;
      ok = v.is_string() && v.as_string().size() <= kKeptHtmlMaxBytes;
      if (ok) html = &v.as_string();
    } else {
      return {std::nullopt, "a field a picture does not have"};
    }
    if ((seen & bit) != 0) return {std::nullopt, "a field given twice"};
    if (!ok) return {std::nullopt, "a field of the wrong type or out of its bounds"};
    seen |= bit;
  }
  if (seen != 31) return {std::nullopt, "a field missing"};
  if (auto why = kept_html_refusal(*html); !why.empty()) return {std::nullopt, why};
  for (const json::Value& key : *keys) {
    if (!key.is_string()) return {std::nullopt, "a style that is not an asset key"};
    const std::string_view k = key.as_string();
    if (!k.starts_with("/assets/") || !k.ends_with(".css")) return {std::nullopt, "a style that is not a style sheet"};
    auto text = styles ? styles(k) : std::nullopt;
    if (!text) return {std::nullopt, "a style sheet this build does not have"};
    if (could_end_style(*text)) return {std::nullopt, "a style sheet that could end its element"};
    screen.style_texts.push_back(std::move(*text));
  }
  screen.html = *html;
  return {std::move(screen), {}};
}

std::string with_kept_screen(std::string page, const KeptScreen& screen, std::string_view nonce) {
  constexpr std::string_view kRoot = "<div id=\"root\"></div>", kHeadEnd = "</head>";
  constexpr std::string_view kEntry = "<script type=\"module\" crossorigin src=\"", kScriptEnd = "</script>";
  auto head_end = page.find(kHeadEnd);
  auto root = page.find(kRoot);
  if (head_end == std::string::npos || root == std::string::npos || root < head_end) return page;
  // the page's code is held back until the picture is drawn: the page's
  // script after the picture runs it then (reading it first would take the
  // main thread before the picture's first frame)
  std::string entry;
  if (const auto tag = page.find(kEntry); tag < head_end) {
    const auto src = tag + kEntry.size();
    const auto quote = page.find('"', src);
    const auto end = page.find(kScriptEnd, src);
    if (quote < head_end && end < head_end && quote < end) {
      entry = page.substr(src, quote - src);
      page.erase(tag, end + kScriptEnd.size() - tag);
      head_end = page.find(kHeadEnd);
      root = page.find(kRoot);
    }
  }
  std::string picture = "<div id=\"kept-screen\" data-width=\"" + std::to_string(screen.width) + "\" data-height=\"" +
                        std::to_string(screen.height) + "\"";
  if (!entry.empty()) picture += " data-entry=\"" + entry + "\"";
  picture += ">";
  picture += screen.html;
  picture += "</div>";
  page.insert(root + kRoot.size(), picture);
  std::string sheets;
  for (const auto& text : screen.style_texts) {
    sheets += "<style nonce=\"";
    sheets += nonce;
    sheets += "\">";
    sheets += text;
    sheets += "</style>";
  }
  page.insert(head_end, sheets);
  return page;
}

}  // namespace corvanta::desktop::assets
