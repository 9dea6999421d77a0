// The analysis of a design into a spec. An SVG is scanned as plain text,
// not parsed as XML: a design that no XML reader would take still yields
// what the scans recognise, and a 10 MB file costs a few linear passes.

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "corvanta/json/write.h"
#include "corvanta/text/utf8.h"
#include "design_analyzer/design_analyzer.h"

namespace corvanta::daemon::design_analyzer {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// A 32-bit float in the plain decimal forms: an optional sign, digits with
// an optional fraction (at least one digit in all), an optional exponent;
// or inf, infinity, nan in any letter case. Nothing else, no blanks around
// it: attribute values such as "100%" or " 12" are no number.
std::optional<float> parse_f32(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  constexpr float inf = std::numeric_limits<float>::infinity();
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity"))
    return negative ? -inf : inf;
  if (equals_ignoring_ascii_case(body, "nan")) return std::numeric_limits<float>::quiet_NaN();

  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  bool negative_exponent = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative_exponent = body[i++] == '-';
    std::size_t exponent_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;

  float f = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), f);
  if (ec == std::errc::result_out_of_range) {
    // beyond the float's range: infinity when large, zero when tiny
    double d = 0;
    const auto wide = std::from_chars(body.data(), body.data() + body.size(), d);
    const bool large = wide.ec == std::errc{} ? std::fabs(d) > 1 : !negative_exponent;
    f = large ? inf : 0.0f;
  } else if (ec != std::errc{} || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -f : f;
}

// Cut towards zero into the unsigned range: NaN and negatives are 0, values
// past the top are the largest value.
std::uint32_t saturating_u32(float f) {
  if (std::isnan(f) || f <= 0) return 0;
  if (f >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(f);
}

// The canvas from viewBox="minx miny width height" when its size is
// whole and not zero; else from the first width and height attributes.
std::pair<std::uint32_t, std::uint32_t> canvas_size(std::string_view text) {
  constexpr std::string_view kViewBox = "viewBox=\"";
  if (const auto at = text.find(kViewBox); at != std::string_view::npos) {
    const std::size_t start = at + kViewBox.size();
    if (const auto close = text.find('"', start); close != std::string_view::npos) {
      const auto parts = text::split_unicode_whitespace(text.substr(start, close - start));
      if (parts.size() == 4) {
        const auto w = parse_f32(parts[2]);
        const auto h = parse_f32(parts[3]);
        if (w && h && saturating_u32(*w) != 0 && saturating_u32(*h) != 0)
          return {saturating_u32(*w), saturating_u32(*h)};
      }
    }
  }
  return {extract_numeric_attr(text, "width").value_or(800), extract_numeric_attr(text, "height").value_or(600)};
}

// fill colours first, then stroke colours not already found, each in
// document order; only "#rgb" and "#rrggbb" in attributes count.
std::vector<DesignColor> colors_of(std::string_view text) {
  std::vector<DesignColor> colors;
  std::unordered_set<std::string> seen;
  for (const auto& [pattern, role] : {std::pair<std::string_view, const char*>{"fill=\"#", "fill"},
                                      std::pair<std::string_view, const char*>{"stroke=\"#", "stroke"}}) {
    std::size_t pos = 0;
    for (;;) {
      const auto at = text.find(pattern, pos);
      if (at == std::string_view::npos) break;
      const std::size_t start = at + pattern.size() - 1;  // the '#'
      const auto close = text.find('"', start);
      if (close == std::string_view::npos) break;
      const auto candidate = text.substr(start, close - start);
      pos = close + 1;
      if (candidate.size() != 7 && candidate.size() != 4) continue;
      bool hex = true;
      for (const char c : candidate.substr(1)) hex = hex && is_hex_digit(c);
      if (!hex) continue;
      std::string lower(candidate);
      for (char& c : lower)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      if (seen.insert(lower).second) colors.push_back({std::move(lower), role});
    }
  }
  return colors;
}

// rect, text and circle elements (by prefix: <textPath is a text), placed
// by their x, y, width and height attributes.
std::vector<DetectedComponent> components_of(std::string_view text) {
  std::vector<DetectedComponent> components;
  std::size_t pos = 0;
  for (;;) {
    const auto open = text.find('<', pos);
    if (open == std::string_view::npos) break;
    const auto rest = text.substr(open);
    const char* kind = nullptr;
    if (rest.size() >= 5) {
      if (rest.starts_with("<rect"))
        kind = "rect";
      else if (rest.starts_with("<text"))
        kind = "text";
      else if (rest.starts_with("<circle"))
        kind = "circle";
    }
    if (kind == nullptr) {
      pos = open + 1;
      continue;
    }
    // an element cut off at the end of the file still counts, up to there
    const auto close = rest.find('>');
    const auto tag = close == std::string_view::npos ? rest : rest.substr(0, close + 1);
    components.push_back({kind,
                          "",
                          extract_numeric_attr(tag, "x").value_or(0),
                          extract_numeric_attr(tag, "y").value_or(0),
                          extract_numeric_attr(tag, "width").value_or(0),
                          extract_numeric_attr(tag, "height").value_or(0),
                          {}});
    pos = open + tag.size();
  }
  return components;
}

void write_u32_array_field(json::Writer& w, std::string_view name, const std::vector<std::uint32_t>& values) {
  w.key(name).begin_array();
  for (const auto v : values) w.value(v);
  w.end_array();
}

}  // namespace

std::optional<std::uint32_t> extract_numeric_attr(std::string_view text, std::string_view name) {
  std::string pattern(name);
  pattern += "=\"";
  const auto at = text.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + pattern.size();
  const auto close = text.find('"', start);
  if (close == std::string_view::npos) return std::nullopt;
  auto value = text.substr(start, close - start);
  while (value.ends_with("px")) value.remove_suffix(2);
  const auto f = parse_f32(value);
  if (!f) return std::nullopt;
  return saturating_u32(*f);
}

DesignSpec default_design_spec(std::string design_id) {
  DesignSpec spec;
  spec.design_id = std::move(design_id);
  spec.layout = {1440, 900, "unknown", {}};
  spec.colors = {{"#ffffff", "background"}, {"#000000", "foreground"}};
  spec.spacing = {8, {8, 16, 24}, {8, 16, 32}, {8, 16}};
  return spec;
}

DesignSpec raster_design_spec(std::string design_id, std::string_view file_path) {
  DesignSpec spec = default_design_spec(std::move(design_id));
  spec.layout.structure = "raster-image:";
  spec.layout.structure += file_path;
  return spec;
}

DesignSpec analyze_svg(std::string design_id, std::string_view text) {
  DesignSpec spec;
  spec.design_id = std::move(design_id);
  const auto [width, height] = canvas_size(text);
  spec.layout = {width, height, "svg-document", {{"root", 0, 0, width, height}}};
  spec.colors = colors_of(text);
  spec.components = components_of(text);
  spec.spacing = {8, {8, 16, 24}, {8, 16}, {8, 16}};
  return spec;
}

std::string write_design_spec_value(const DesignSpec& spec) {
  std::string out;
  json::Writer w(out);
  w.begin_object().field("design_id", spec.design_id);
  w.key("layout").begin_object();
  w.field("width", spec.layout.width).field("height", spec.layout.height).field("structure", spec.layout.structure);
  w.key("sections").begin_array();
  for (const auto& s : spec.layout.sections) {
    w.begin_object().field("name", s.name).field("x", s.x).field("y", s.y);
    w.field("width", s.width).field("height", s.height).end_object();
  }
  w.end_array().end_object();
  w.key("colors").begin_array();
  for (const auto& c : spec.colors) w.begin_object().field("hex", c.hex).field("role", c.role).end_object();
  w.end_array();
  w.key("typography").begin_array();
  for (const auto& t : spec.typography) {
    w.begin_object().field("element", t.element).field("font_family", t.font_family);
    w.field("font_size", t.font_size).field("font_weight", t.font_weight).field("color", t.color).end_object();
  }
  w.end_array();
  w.key("components").begin_array();
  for (const auto& c : spec.components) {
    w.begin_object().field("kind", c.kind).field("label", c.label).field("x", c.x).field("y", c.y);
    w.field("width", c.width).field("height", c.height);
    w.key("properties").begin_object();
    for (const auto& [k, v] : c.properties) w.field(k, v);
    w.end_object().end_object();
  }
  w.end_array();
  w.key("spacing").begin_object().field("base_unit", spec.spacing.base_unit);
  write_u32_array_field(w, "padding_common", spec.spacing.padding_common);
  write_u32_array_field(w, "margin_common", spec.spacing.margin_common);
  write_u32_array_field(w, "gap_common", spec.spacing.gap_common);
  w.end_object().end_object();
  return out;
}

}  // namespace corvanta::daemon::design_analyzer
