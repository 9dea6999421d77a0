// The design store's pure parts: file naming, the SVG scans, the design's JSON
// text, and the scaffolds with their prompt.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "design_analyzer/design_analyzer.h"

namespace corvanta::daemon::design_analyzer {
namespace {

// Expected wherever a number is too large for the result type: the conversion stops at this limit
// instead of wrapping.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// Two separate rules meet here. The format is found from the end of the whole name, ignoring case,
// while the stored name is built from the first eight characters of the id, an underscore, the
// last path component, a dot and that component's extension once more. So photo.JPEG is Jpg, but
// its file ends in .JPEG.JPEG with the case kept.
TEST(DesignNaming, FormatComesFromTheLowerCasedEndAndTheFileKeepsTheLastComponent) {
  const std::string id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  // The two rules can disagree: .png ends in a known format, yet has no extension and is stored
  // with .bin, while ..png has one and gets .png. The dot is part of the match, so a bare png has
  // no format, and a trailing space is not trimmed.
  const struct {
    const char* filename;
    std::optional<DesignFormat> format;
    const char* stored;
  } cases[] = {
      {"photo.JPEG", DesignFormat::Jpg, "1b4e28ba_photo.JPEG.JPEG"},
      {"shot.jpg", DesignFormat::Jpg, "1b4e28ba_shot.jpg.jpg"},
      {"Logo.SVG", DesignFormat::Svg, "1b4e28ba_Logo.SVG.SVG"},
      {".png", DesignFormat::Png, "1b4e28ba_.png.bin"},  // a leading dot makes no extension
      {"a/b/logo.svg", DesignFormat::Svg, "1b4e28ba_logo.svg.svg"},
      {"../../escape.pdf", DesignFormat::Pdf, "1b4e28ba_escape.pdf.pdf"},
      {"..png", DesignFormat::Png, "1b4e28ba_..png.png"},
      {"board.fig", DesignFormat::FigmaExport, "1b4e28ba_board.fig.fig"},
      {"board.Figma", DesignFormat::FigmaExport, "1b4e28ba_board.Figma.Figma"},
      {"mock.gif", std::nullopt, ""},
      {"png", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"x.png ", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(design_format(c.filename), c.format) << c.filename;
    // Names without a format have no stored name to compare, and their empty third column is never
    // read.
    if (c.format) {
      EXPECT_EQ(stored_file_name(id, c.filename), c.stored) << c.filename;
    }
  }
}

// The quoted text loses any px at its end, is read as a float and is cut to a whole number, so
// 12.7px gives 12. Results outside the range are clamped: -5 gives 0 and 1e10 gives the maximum.
// NaN gives 0.
TEST(DesignAnalysis, NumericAttributesAreCutFloatsOfTheFirstMatch) {
  // An empty result means that no number could be read, as opposed to a number that doesn't fit.
  // Spaces inside the quotes, a percent sign, hex digits, an exponent without digits, single
  // quotes and an empty value all lead there, and the caller can then fall back to a default.
  const struct {
    const char* text;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {R"(<svg width="12.7px">)", 12},
      {R"(<svg width="12pxpx">)", 12},
      {R"(<svg width="100%">)", std::nullopt},
      {R"(<svg width=" 12">)", std::nullopt},
      {R"(<svg width="12 ">)", std::nullopt},
      {R"(<svg width="">)", std::nullopt},
      {R"(<svg width="12)", std::nullopt},  // no closing quote
      {R"(<svg width='12'>)", std::nullopt},
      {R"(<svg width="-5">)", 0},
      {R"(<svg width="+7">)", 7},
      {R"(<svg width="5.">)", 5},
      {R"(<svg width=".9">)", 0},
      {R"(<svg width="1e3">)", 1000},
      {R"(<svg width="1E+2">)", 100},
      {R"(<svg width="1e">)", std::nullopt},
      {R"(<svg width="0x10">)", std::nullopt},
      {R"(<svg width="1e10">)", kMax},
      {R"(<svg width="1e60">)", kMax},  // past the float's range
      {R"(<svg width="1e-60">)", 0},
      {R"(<svg width="inf">)", kMax},
      {R"(<svg width="-Infinity">)", 0},
      {R"(<svg width="NaN">)", 0},
      {R"x(<svg width="nan(1)">)x", std::nullopt},
      {R"(<svg width="16777217">)", 16777216},       // a 32-bit float's digits
      {R"(<rect stroke-width="3" width="50">)", 3},  // the tail of a longer name
  };
  // The attribute name is the same for every row, so the rows differ only in the text being
  // scanned.
  for (const auto& c : cases) EXPECT_EQ(extract_numeric_attr(c.text, "width"), c.value) << c.text;
}

// Flattens the colours to one line in the order of the spec, such as "#fff fill;", so that a
// single comparison covers values, roles, order and count.
std::string colors_text(const DesignSpec& spec) {
  std::string out;
  for (const auto& c : spec.colors) out += c.hex + " " + c.role + ";";
  return out;
}

// Does the same for components, as in "rect 5,6 7x8;". Label and properties are left out and are
// checked through the JSON text instead.
std::string components_text(const DesignSpec& spec) {
  std::string out;
  for (const auto& c : spec.components) {
    out += c.kind + " " + std::to_string(c.x) + "," + std::to_string(c.y) + " " + std::to_string(c.width) + "x" +
           std::to_string(c.height) + ";";
  }
  return out;
}

// The canvas size is taken from a usable viewBox, then from the first width and height found in
// the text, then from 800x600. The last two steps work for each side alone: a width of 100% beside
// a height of 12.7px gives 800x12.
TEST(DesignAnalysis, SvgScansFindCanvasColoursAndElements) {
  // A viewBox needs values split by white space and a width above zero, otherwise it is passed
  // over. The plain attributes do accept zero, so width="0" gives a canvas of 0 and not the
  // default. They are searched in the whole text, not just in the root tag: the line's
  // stroke-width="3" becomes the canvas width, and the cut-off rect lends its own 7x8 to the
  // canvas.
  const struct {
    const char* what;
    const char* svg;
    std::uint32_t width, height;
    const char* colors;
    const char* components;
  } cases[] = {
      {"viewBox wins", R"(<svg width="100" height="50" viewBox="0 0 375 812"></svg>)", 375, 812, "", ""},
      {"viewBox with commas", R"(<svg width="100" height="50" viewBox="0,0,375,812"></svg>)", 100, 50, "", ""},
      {"viewBox of zero width", R"(<svg viewBox="0 0 0 600"></svg>)", 800, 600, "", ""},
      {"viewBox of fractions", "<svg viewBox=\"0\t0\n10.9 20.2\"></svg>", 10, 20, "", ""},
      {"unclosed viewBox", R"(<svg width="30" height="40" viewBox="0 0 1 1)", 30, 40, "", ""},
      {"percent width", R"(<svg width="100%" height="12.7px"></svg>)", 800, 12, "", ""},
      {"zero width attribute", R"(<svg width="0" height="0"></svg>)", 0, 0, "", ""},
      {"stroke-width first", R"(<svg><line stroke-width="3"/><svg width="500" height="9"/></svg>)", 3, 9, "", ""},
      {"circle", R"(<svg><circle cx="50" cy="40" r="10"/></svg>)", 800, 600, "", "circle 50,40 0x0;"},
      {"fill then stroke of one colour", R"(<svg><rect fill="#FFF"/><path stroke="#fff"/></svg>)", 800, 600,
       "#fff fill;", "rect 0,0 0x0;"},
      {"fills first, then new strokes",
       R"(<svg><path stroke="#00FF00"/><path fill="#123456"/><path stroke="#abc"/><path fill="#00ff00"/></svg>)", 800,
       600, "#123456 fill;#00ff00 fill;#abc stroke;", ""},
      {"values that are no colour",
       R"(<svg><path fill="none"/><path fill="#11223344"/><path fill="#ggg"/><path style="fill:#ff0000"/></svg>)", 800,
       600, "", ""},
      {"rect cut off at the end", R"(<svg><rect x="5" y="6" width="7" height="8")", 7, 8, "", "rect 5,6 7x8;"},
      {"elements in order, textPath counts as text",
       R"(<svg width="10" height="20"><text x="1" y="2">a<textPath/></text><rectangle/><circ x="3"/></svg>)", 10, 20,
       "", "text 1,2 0x0;text 0,0 0x0;rect 0,0 0x0;"},
      {"a short rest", "<svg><rec", 800, 600, "", ""},
      {"empty text", "", 800, 600, "", ""},
  };
  for (const auto& c : cases) {
    // Colours are lower-cased and listed once, with all fills gathered before any stroke. In the
    // mixed row #00FF00 comes first as a stroke, but it is reported as a fill because the fill
    // pass has already claimed it. Elements are matched by the start of their tag, so <rectangle/>
    // counts as a rect while <circ/> is no circle, and a missing position or size reads as 0.
    const auto spec = analyze_svg("d", c.svg);
    EXPECT_EQ(spec.layout.width, c.width) << c.what;
    EXPECT_EQ(spec.layout.height, c.height) << c.what;
    EXPECT_EQ(colors_text(spec), c.colors) << c.what;
    EXPECT_EQ(components_text(spec), c.components) << c.what;
  }
}

// The whole text is compared, so the order of members, the lack of spaces and the empty arrays are
// all part of what is checked. Adding or moving a field of the spec changes these strings.
TEST(DesignAnalysis, SpecsAreWrittenAsCompactJsonInDeclarationOrder) {
  // The default spec has 32 as its last common margin. The spec of an SVG, checked next, has only
  // 8 and 16 there, so the two don't share one spacing block.
  EXPECT_EQ(write_design_spec_value(default_design_spec("d1")),
            R"({"design_id":"d1","layout":{"width":1440,"height":900,"structure":"unknown","sections":[]},)"
            R"("colors":[{"hex":"#ffffff","role":"background"},{"hex":"#000000","role":"foreground"}],)"
            R"("typography":[],"components":[],)"
            R"("spacing":{"base_unit":8,"padding_common":[8,16,24],"margin_common":[8,16,32],"gap_common":[8,16]}})");

  // The quote in the id checks escaping, and #AbC checks that the hex value is lower-cased. The
  // section named root repeats the canvas size, and a component without properties still writes an
  // empty object.
  EXPECT_EQ(write_design_spec_value(analyze_svg("d\"2", R"(<svg viewBox="0 0 375 812"><rect x="1" y="2" )"
                                                        R"(width="3" height="4" fill="#AbC"/></svg>)")),
            R"({"design_id":"d\"2","layout":{"width":375,"height":812,"structure":"svg-document",)"
            R"("sections":[{"name":"root","x":0,"y":0,"width":375,"height":812}]},)"
            R"("colors":[{"hex":"#abc","role":"fill"}],"typography":[],)"
            R"("components":[{"kind":"rect","label":"","x":1,"y":2,"width":3,"height":4,"properties":{}}],)"
            R"("spacing":{"base_unit":8,"padding_common":[8,16,24],"margin_common":[8,16],"gap_common":[8,16]}})");

  // Neither the default nor the scanned spec above fills typography or properties, so entries are
  // added by hand to reach those parts of the writer.
  DesignSpec spec = default_design_spec("d3");
  spec.typography.push_back({"h1", "Inter", 32, 700, "#111"});
  spec.components.push_back({"text", "Title", 1, 2, 3, 4, {{"align", "left"}}});
  const std::string text = write_design_spec_value(spec);
  EXPECT_NE(text.find(R"("typography":[{"element":"h1","font_family":"Inter","font_size":32,"font_weight":700,)"
                      R"("color":"#111"}])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("properties":{"align":"left"})"), std::string::npos) << text;

  // A raster image isn't measured: it gets the default 1440 width, and the path of its file is
  // carried in the structure text.
  const auto raster = raster_design_spec("d4", "/data/designs/1b4e28ba_a.png.png");
  EXPECT_EQ(raster.layout.structure, "raster-image:/data/designs/1b4e28ba_a.png.png");
  EXPECT_EQ(raster.layout.width, 1440u);
}

// The prompt and scaffold of the default spec, line by line as the
// templates give them.
const std::string kDefaultPrompt =
    "Generate production-ready code from the following design description.\n"
    "\n"
    "Target Framework: React\n"
    "Style Approach: css-modules\n"
    "\n"
    "Layout: 1440x900 \u2014 structure: unknown\n"
    "\n"
    "Colors:\n"
    "  - #ffffff (background)\n"
    "  - #000000 (foreground)\n"
    "\n"
    "Base spacing unit: 8px\n"
    "Common paddings: [8, 16, 24]\n"
    "Common margins: [8, 16, 32]\n"
    "Common gaps: [8, 16]\n"
    "\n"
    "Please generate clean, well-structured, production-ready code.\n"
    "Use semantic HTML elements where appropriate.\n"
    "Include responsive styles and accessibility attributes.\n";

// Checks the prompt alone first and then inside the scaffold, so a failure shows which of the two
// builders has changed. The default spec has no sections, typography or components, and their
// headings are absent from the prompt.
TEST(DesignCode, ReactScaffoldOfTheDefaultSpecEmbedsThePrompt) {
  const auto spec = default_design_spec("d1");
  // With neither a framework nor a library given, the options come out as React with css-modules.
  const auto options = design_code_options(parse_design_framework(std::nullopt), std::nullopt);
  EXPECT_EQ(build_design_code_prompt(spec, options), kDefaultPrompt);
  // The prompt already ends in a newline and the template adds another, which leaves the blank
  // line before the comment is closed.
  EXPECT_EQ(design_scaffold(spec, options),
            "// Auto-generated scaffold for design d1\n"
            "// Framework: React\n"
            "// TODO: pass the prompt below to your LLM\n"
            "/*\n" +
                kDefaultPrompt +
                "\n"
                "*/\n"
                "\n"
                "export default function DesignComponent() {\n"
                "  return (\n"
                "    <div style={{ width: '1440px', height: '900px' }}>\n"
                "      {/* Generated from design spec */}\n"
                "    </div>\n"
                "  );\n"
                "}\n");
}

TEST(DesignCode, FrameworkTextChoosesTheTemplate) {
  // Only an absent framework means React. Text that is present but not recognised, including the
  // empty string, falls back to HtmlCss. Case is ignored, but the name must otherwise match in
  // full, so neither "Next.js" nor " react" is found.
  const struct {
    std::optional<std::string> framework;
    DesignFramework parsed;
    const char* style;
  } cases[] = {
      {std::nullopt, DesignFramework::React, "css-modules"},
      {"ReAcT", DesignFramework::React, "css-modules"},
      {"VUE", DesignFramework::Vue, "css"},
      {"Next", DesignFramework::NextJs, "css-modules"},
      {"NEXTJS", DesignFramework::NextJs, "css-modules"},
      {"Next.js", DesignFramework::HtmlCss, "css"},
      {"html", DesignFramework::HtmlCss, "css"},
      {"solid", DesignFramework::HtmlCss, "css"},
      {"", DesignFramework::HtmlCss, "css"},
      {" react", DesignFramework::HtmlCss, "css"},
      {"Svelte", DesignFramework::Svelte, "css"},
      {"astro", DesignFramework::Astro, "css"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_design_framework(c.framework);
    EXPECT_EQ(parsed, c.parsed) << c.framework.value_or("(none)");
    // Without a component library the style follows the framework: css-modules for React and
    // NextJs, css for the others.
    EXPECT_EQ(design_code_options(parsed, std::nullopt).style_approach, c.style);
  }

  // A size other than the default shows that the templates take their numbers from the spec.
  DesignSpec spec = default_design_spec("d9");
  spec.layout.width = 375;
  spec.layout.height = 812;
  EXPECT_EQ(design_scaffold(spec, design_code_options(DesignFramework::Vue, std::nullopt)),
            "<!-- Auto-generated scaffold for design d9 -->\n"
            "<template>\n"
            "  <div :style=\"{ width: '375px', height: '812px' }\">\n"
            "    <!-- Generated from design spec -->\n"
            "  </div>\n"
            "</template>\n"
            "\n"
            "<script setup>\n"
            "// TODO: implement component\n"
            "</script>\n");
  const std::string html =
      "<!-- Auto-generated scaffold for design d9 -->\n"
      "<div style=\"width:375px;height:812px\">\n"
      "  <!-- Generated from design spec -->\n"
      "</div>\n";
  // These three frameworks share one plain HTML template, so their output is the same down to the
  // last byte.
  for (auto f : {DesignFramework::HtmlCss, DesignFramework::Svelte, DesignFramework::Astro})
    EXPECT_EQ(design_scaffold(spec, design_code_options(f, std::nullopt)), html);
  // NextJs is named both in the scaffold's header and in its embedded prompt, so two searches are
  // enough here and the full text isn't repeated.
  const auto next = design_scaffold(spec, design_code_options(DesignFramework::NextJs, std::nullopt));
  EXPECT_NE(next.find("// Framework: NextJs\n"), std::string::npos);
  EXPECT_NE(next.find("Target Framework: NextJs\n"), std::string::npos);
}

TEST(DesignCode, PromptListsWhatTheSpecHolds) {
  // This drawing has a section and a component but no colour, so the prompt must show the first
  // two and leave the Colors heading out.
  DesignSpec spec = analyze_svg("s", R"(<svg viewBox="0 0 10 20"><rect x="1" y="2" width="3" height="4"/></svg>)");
  spec.typography.push_back({"h1", "Inter", 32, 700, "#111"});
  // The rect is the only component, which makes front() valid. Its property must appear as a
  // further indented line below it.
  spec.components.front().properties = {{"radius", "4"}};
  // An empty list drops its whole line, so the expected text goes from the margins straight to the
  // closing advice.
  spec.spacing.gap_common.clear();
  // A given library is used twice: it replaces the framework's own style approach, and it adds a
  // Component Library line that the default prompt lacks.
  const auto prompt = build_design_code_prompt(spec, design_code_options(DesignFramework::React, "tailwind"));
  EXPECT_EQ(prompt,
            "Generate production-ready code from the following design description.\n"
            "\n"
            "Target Framework: React\n"
            "Style Approach: tailwind\n"
            "Component Library: tailwind\n"
            "\n"
            "Layout: 10x20 \u2014 structure: svg-document\n"
            "Sections:\n"
            "  - root at (0,0) 10x20\n"
            "\n"
            "Typography:\n"
            "  - h1: Inter 32px weight 700 color #111\n"
            "\n"
            "Detected Components:\n"
            "  - rect \"\" at (1,2) 3x4\n"
            "      radius: 4\n"
            "\n"
            "Base spacing unit: 8px\n"
            "Common paddings: [8, 16, 24]\n"
            "Common margins: [8, 16]\n"
            "\n"
            "Please generate clean, well-structured, production-ready code.\n"
            "Use semantic HTML elements where appropriate.\n"
            "Include responsive styles and accessibility attributes.\n");
  // an empty library is still a library
  EXPECT_EQ(design_code_options(DesignFramework::Vue, "").style_approach, "");
}

}  // namespace
}  // namespace corvanta::daemon::design_analyzer
