// The picture of the screen kept at the window's end: the gate it passes
// (as JSON and as HTML a browser's serialiser writes, with listed tags and
// attributes only), the page it is drawn in at the next start, and the
// file it is taken from once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "assets/assets.h"
#include "corvanta/json/write.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::desktop::assets {
namespace {

namespace fs = std::filesystem;

std::string first_key_ending(std::string_view extension) {
  for (const auto& a : table())
    if (a.key.ends_with(extension)) return std::string(a.key);
  return {};
}

std::string json_text(std::string_view text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

// A picture's JSON: its HTML, its style keys, its size.
std::string picture(std::string_view html, const std::vector<std::string>& styles = {}, unsigned width = 1280,
                    unsigned height = 800) {
  std::string keys;
  for (const auto& k : styles) keys += (keys.empty() ? "" : ",") + json_text(k);
  return "{\"version\":1,\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
         ",\"styles\":[" + keys + "],\"html\":" + json_text(html) + "}";
}

// `depth` elements, each inside the one before.
std::string nested(std::size_t depth) {
  std::string html;
  for (std::size_t d = 0; d < depth; ++d) html += "<b>";
  for (std::size_t d = 0; d < depth; ++d) html += "</b>";
  return html;
}

// What the front end's frame serialises to: nested boxes, an escaped text
// in a textarea, an SVG icon (its viewBox as the serialiser writes it),
// aria and data attributes, a style with a transform, void elements.
const std::string kFrame =
    R"(<div class="app-frame"><aside class="sidebar" aria-label="Projects"><nav><ul role="list">)"
    R"(<li><button type="button" class="project active" data-project-id="p.1_a-b" aria-current="true">)"
    R"(<span>notes</span></button></li></ul></nav></aside><main class="chat"><header><h2>When do we ship?</h2>)"
    R"(</header><section aria-label="Answer"><p>Ship on <strong>Friday</strong> &amp; go &gt; home.</p>)"
    R"(<pre><code class="language-python">def ship(day):
    return day</code></pre></section><div role="form" aria-label="Message">)"
    R"(<textarea rows="1" placeholder="Ask anything" spellcheck="false">a &lt; b</textarea>)"
    R"(<button type="button" aria-label="Send the message" disabled=""><svg xmlns="http://www.w3.org/2000/svg" )"
    R"(width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" )"
    R"(stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M5 12h14"></path>)"
    R"(<circle cx="12" cy="12" r="3"></circle></svg></button></div><div style="transform: translateX(12px); )"
    R"(width: 50%;"><input type="checkbox" checked=""><br><hr></div></main></div>)";

TEST(KeptScreen, TheGatePassesASerialisedScreenAndRefusesAnythingElseWhole) {
  const std::string css = first_key_ending(".css"), js = first_key_ending(".js");
  ASSERT_FALSE(css.empty());
  ASSERT_FALSE(js.empty());
  const struct {
    std::string json;
    bool passes;
  } cases[] = {
      {picture(kFrame, {css}), true},
      {picture("", {}, 1, 20000), true},
      {picture("plain text with > and & in it"), true},
      {picture("<SVG viewBox=\"0 0 1 1\"><PATH d=\"M0 0\"></PATH></SVG>"), true},
      // what can run or load something, in any case
      {picture("<script>alert(1)</script>"), false},
      {picture("<SCRIPT>alert(1)</SCRIPT>"), false},
      {picture("<img src=\"x\">"), false},
      {picture("<a href=\"https://example.com\">x</a>"), false},
      {picture("<div onclick=\"x()\"></div>"), false},
      {picture("<div OnClick=\"x()\"></div>"), false},
      {picture("<div id=\"root\"></div>"), false},
      {picture("<label for=\"a\">x</label>"), false},
      {picture("<button formaction=\"x\"></button>"), false},
      {picture("<svg><a xlink:href=\"x\"></a></svg>"), false},
      {picture("<svg><use></use></svg>"), false},
      {picture("<style>p{}</style>"), false},
      // what a browser's parser reads otherwise than the gate would: text
      // elements holding tags (a title's is text up to its end tag, which
      // here is inside an attribute), elements it ends early, so that later
      // end tags end what is around the picture
      {picture("<title>a &lt; b</title><textarea>x</textarea>"), true},
      {picture("<title><b title=\"</title><script src=&quot;http://localhost:9/x.js&quot;></script>\"></b></title>"),
       false},
      {picture("<textarea><b title=\"</textarea><base>\"></b></textarea>"), false},
      {picture("<svg><title><b></b></title></svg>"), false},
      {picture("<span></div>"), false},
      {picture("<ul><li><div><li></li></div></li></ul>"), false},
      {picture("<ul><li><ul><li>x</li></ul></li></ul>"), true},
      {picture("<dl><dd><div><dt></dt></div></dd></dl>"), false},
      {picture("<button><div><button></button></div></button>"), false},
      {picture("<p><span><p></p></span></p>"), false},
      {picture("<h1><h2></h2></h1>"), false},
      {picture("<table><tbody><tr><td><table><tbody><tr><td>x</td></tr></tbody></table></td></tr></tbody></table>"),
       true},
      {picture("<div><table><caption><div><table></table></div></caption></table></div>"), false},
      {picture("<table><div></div></table>"), false},
      {picture("<table><tr><td></td></tr></table>"), false},
      {picture("<td></td>"), false},
      {picture("<select><option>a</option><optgroup><option>b</option></optgroup></select>"), true},
      {picture("<select><textarea></textarea></select>"), false},
      {picture("<select><option><b></b></option></select>"), false},
      {picture(nested(kKeptDepthMax)), true},
      {picture(nested(kKeptDepthMax + 1)), false},
      // what no serialiser writes
      {picture("<div class='x'></div>"), false},
      {picture("<div class=x></div>"), false},
      {picture("<div  class=\"x\"></div>"), false},
      {picture("<div class=\"x\" ></div>"), false},
      {picture("<!-- c -->"), false},
      {picture("<!doctype html>"), false},
      {picture("<br/>"), false},
      {picture("<br></br>"), false},
      {picture("a < b"), false},
      {picture("a <"), false},
      {picture("</div>"), false},
      {picture("<div><p></p>"), false},
      {picture("<div data-=\"x\"></div>"), false},
      {picture("<div data-a:b=\"x\"></div>"), false},
      {picture("<div class=\"x></div>"), false},
      // the JSON's shape
      {picture("<p></p>").insert(1, "\"extra\":1,"), false},
      {picture("<p></p>").insert(1, "\"html\":\"\","), false},
      {R"({"version":1,"width":10,"height":10,"styles":[]})", false},
      {R"({"version":2,"width":10,"height":10,"styles":[],"html":""})", false},
      {R"({"version":1,"width":"10","height":10,"styles":[],"html":""})", false},
      {R"({"version":1,"width":10.5,"height":10,"styles":[],"html":""})", false},
      {picture("", {}, 0, 800), false},
      {picture("", {}, 1280, 20001), false},
      {R"({"version":1,"width":10,"height":10,"styles":[1],"html":""})", false},
      {R"({"version":1,"width":10,"height":10,"styles":{},"html":""})", false},
      {"[]", false},
      {"{\"version\":1,", false},
      // a picture of another build, or of no style sheet
      {picture("", {"/assets/Gone-12345678.css"}), false},
      {picture("", {js}), false},
      {picture("", {css.substr(1)}), false},
      {picture("", std::vector<std::string>(kKeptStylesMax + 1, css)), false},
      {picture(std::string(kKeptHtmlMaxBytes + 1, 'a')), false},
  };
  for (const auto& c : cases) {
    const KeptGate gate = kept_screen_gate(c.json);
    EXPECT_EQ(gate.screen.has_value(), c.passes) << c.json.substr(0, 200) << ": " << gate.refused;
    EXPECT_EQ(gate.refused.empty(), c.passes) << c.json.substr(0, 200);
  }
  EXPECT_TRUE(kept_screen_gate(picture(std::string(kKeptHtmlMaxBytes, 'a'))).screen) << "the bound itself passes";
  EXPECT_TRUE(kept_screen_gate(picture("", std::vector<std::string>(kKeptStylesMax, css))).screen);

  // a sheet whose text could end the element it is put in
  const auto sheet = [](std::string text) {
    return [text](std::string_view) -> std::optional<std::string> { return text; };
  };
  const std::string one = picture("", {"/assets/A-12345678.css"});
  EXPECT_TRUE(kept_screen_gate(one, sheet("a{content:'</div>'}")).screen);
  EXPECT_FALSE(kept_screen_gate(one, sheet("a{}</sTyLe ><script>")).screen);
}

// The start's page with a picture: its style sheets under the page's own
// nonce before </head>, the picture right after the root element, naming
// the page's code, which it runs once drawn; without one, or with one
// refused, the page is the page.
TEST(KeptScreen, APageDrawsThePictureBeforeItsScripts) {
  const std::string css = first_key_ending(".css");
  const std::string html = "<div class=\"app-frame\"><p>kept</p></div>";
  const auto nonce_of = [](const std::string& page) {
    const std::string marked = "<style nonce=\"";
    const auto from = page.find(marked) + marked.size();
    return page.substr(from, page.find('"', from) - from);
  };
  const auto shown = answer("/", [&] { return std::optional(picture(html, {css}, 1440, 900)); });
  const std::string nonce = nonce_of(shown.body);
  const std::string plain = with_style_nonce(*get("/index.html"), nonce);
  const std::string sheets = "<style nonce=\"" + nonce + "\">" + *get(css) + "</style>";
  // the page's code held back, named by the picture, which runs it once drawn
  std::string want = plain;
  const std::string entry_tag = "<script type=\"module\" crossorigin src=\"";
  const auto tag = want.find(entry_tag);
  ASSERT_NE(tag, std::string::npos);
  const auto src = tag + entry_tag.size();
  const std::string entry = want.substr(src, want.find('"', src) - src);
  want.erase(tag, want.find("</script>", tag) + 9 - tag);
  const std::string drawn =
      "<div id=\"kept-screen\" data-width=\"1440\" data-height=\"900\" data-entry=\"" + entry + "\">" + html + "</div>";
  want.insert(want.find("<div id=\"root\"></div>") + std::string_view("<div id=\"root\"></div>").size(), drawn);
  want.insert(want.find("</head>"), sheets);
  EXPECT_EQ(shown.body, want);
  EXPECT_EQ(shown.headers.front().second, content_security_policy(nonce));

  for (const auto& page : {answer("/"), answer("/", [] { return std::optional<std::string>(); }),
                           answer("/", [] { return std::optional<std::string>(picture("<img src=\"x\">")); })})
    EXPECT_EQ(page.body, with_style_nonce(*get("/index.html"), nonce_of(page.body)));

  // a file is no page: the picture stays for the page
  int asked = 0;
  answer(first_key_ending(".js"), [&] {
    ++asked;
    return std::optional<std::string>();
  });
  EXPECT_EQ(asked, 0);
}

// A picture is taken once: reading it removes the file, whether it passes
// the gate or not; a missing file or anything but a regular file is no
// picture (and what stands there goes too).
TEST(KeptScreen, TakingThePictureRemovesItsFile) {
  testkit::TempDir folder;
  const fs::path file = folder / kKeptScreenFile;
  const std::string kept = picture("<p>kept</p>");
  testkit::write_file(file, kept);
  EXPECT_EQ(take_kept_screen(folder.path()), kept);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(take_kept_screen(folder.path()), std::nullopt);

  testkit::write_file(file, picture("<iframe srcdoc=\"x\"></iframe>"));
  const auto page = answer("/", [&] { return take_kept_screen(folder.path()); });
  EXPECT_EQ(page.body.find("id=\"kept-screen\""), std::string::npos);
  EXPECT_FALSE(fs::exists(file));

  testkit::write_file(folder / "elsewhere.json", kept);
  fs::create_symlink(folder / "elsewhere.json", file);
  EXPECT_EQ(take_kept_screen(folder.path()), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  EXPECT_TRUE(fs::exists(folder / "elsewhere.json"));
}

}  // namespace
}  // namespace corvanta::desktop::assets
