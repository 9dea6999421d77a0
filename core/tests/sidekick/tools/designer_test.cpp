/*
 * Checks the designer tools from pure helpers up to whole documents on disk. The helper tests
 * cover ids, component names, tokens and template trees. The fixture tests run the tools by name
 * through call(): designer_generate creates design.json in a folder named by the design's id, and
 * the other tools find it again by that id to export, restyle, refine or list it. Since ids and
 * times differ on each run, masked() and is_plus_zero_time() make them comparable. One test runs a
 * second thread against the tools to check that both sides respect the lock in the design's
 * folder.
 */
#include <cctype>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "corvanta/files/files.h"
#include "corvanta/json/write.h"
#include "corvanta/sidekick/tools/designer.h"
#include "corvanta/sidekick/tools/support.h"
#include "tool_fixture.h"

namespace corvanta::sidekick::tools::test {
namespace {

namespace fs = std::filesystem;

// Whether text[at..] begins with a lower-case version-4 UUID.
bool uuid_at(std::string_view text, std::size_t at) {
  // The position must not lie past the end, or this unsigned subtraction wraps around to a huge
  // number; masked() calls it only with i below the size.
  if (text.size() - at < 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = text[at + i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // The version digit opens the third group, right after the dash at 13.
  return text[at + 14] == '4';
}

// Every UUID replaced by "<id>".
std::string masked(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (uuid_at(text, i)) {
      out += "<id>";
      // Steps over the whole UUID, so no part of it is looked at again or copied.
      i += 36;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// "2026-12-18T05:30:01.123+00:00": digits where digits go, a fraction of
// 0, 3, 6 or 9 digits, the offset written +00:00.
bool is_plus_zero_time(std::string_view t) {
  // 25 is the shortest form: 19 characters of date and time plus 6 of offset. The check also keeps
  // t[i] and the substr below within the text.
  if (!t.ends_with("+00:00") || t.size() < 25) return false;
  const std::string_view shape = "dddd-dd-ddTdd:dd:dd";
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
  // What lies between the seconds and the offset. For the 29 characters of the example above this
  // is substr(19, 4), which is ".123", so 3 digits.
  const std::string_view fraction = t.substr(19, t.size() - 25);
  if (fraction.empty()) return true;
  if (fraction[0] != '.') return false;
  const std::size_t digits = fraction.size() - 1;
  return digits == 3 || digits == 6 || digits == 9;
}

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  // EXPECT, because ASSERT macros cannot be used in a function that returns a value. After bad
  // text the test goes on with a default Value.
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

TEST(Designer, DesignIdsAndComponentNames) {
  struct IdCase {
    std::string id;
    bool ok;
  };
  // The id becomes a folder name under .corvanta/designs, so dots, slashes and backslashes, which
  // could lead out of that folder, are refused along with blanks and the empty id. Letters are not
  // limited to ASCII: é and ß pass, and so does a superscript two.
  for (const auto& c : {IdCase{"a1b2-c3_d4", true}, IdCase{"Entwurf-\xc3\xbc", true}, IdCase{"\xc3\xa9", true},
                        IdCase{"\xc3\x9f", true}, IdCase{"x\xc2\xb2", true}, IdCase{"", false}, IdCase{"a.b", false},
                        IdCase{"..", false}, IdCase{"a/b", false}, IdCase{"a\\b", false}, IdCase{"my design", false},
                        IdCase{"../x", false}}) {
    if (c.ok) {
      EXPECT_NO_THROW(designer::validate_design_id(c.id)) << c.id;
    } else {
      // Caught by hand and not with EXPECT_THROW, so that the message can be compared as well.
      try {
        designer::validate_design_id(c.id);
        ADD_FAILURE() << "accepted " << c.id;
      } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid design_id: " + c.id);
      }
    }
  }
  struct NameCase {
    std::string name, component, react;
  };
  // The component name upper-cases the first character of each blank-separated word and joins the
  // words. The React name also drops what cannot stand in an identifier, puts a D before a leading
  // digit and falls back to "Design" when nothing is left. The sharp s grows into SS when
  // upper-cased, so a name can get longer.
  for (const auto& c : {NameCase{"my landing page", "MyLandingPage", "MyLandingPage"},
                        NameCase{"hello-world app", "Hello-worldApp", "HelloworldApp"},
                        NameCase{"iPhone mockup", "IPhoneMockup", "IPhoneMockup"}, NameCase{"   ", "", "Design"},
                        NameCase{"\xc3\x9f"
                                 "ig",
                                 "SSig", "SSig"},
                        NameCase{"3d view", "3dView", "D3dView"}, NameCase{"<> !!", "<>!!", "Design"}}) {
    EXPECT_EQ(designer::to_component_name(c.name), c.component) << c.name;
    EXPECT_EQ(designer::react_component_name(c.name), c.react) << c.name;
  }
}

TEST(Designer, TokensStyleGuidesAndTemplates) {
  const std::string tokens = json::to_string(designer::default_design_tokens());
  EXPECT_TRUE(tokens.starts_with(R"({"borderRadius":{"2xl":"1rem","full":"9999px","lg":"0.5rem")")) << tokens;
  // Keys are sorted as text, not as numbers, so "50" comes after "400"; in the spacing below "12"
  // and "16" come before "2" for the same reason.
  EXPECT_NE(tokens.find(R"("primary":{"100":"#e0f2fe","200":"#bae6fd","300":"#7dd3fc","400":"#38bdf8","50":"#f0f9ff",)"),
            std::string::npos);
  EXPECT_NE(tokens.find(R"("fontWeight":{"bold":700,"light":300,"medium":500,"normal":400,"semibold":600})"),
            std::string::npos);
  EXPECT_NE(
      tokens.find(
          R"j("spacing":{"1":"0.25rem","12":"3rem","16":"4rem","2":"0.5rem","3":"0.75rem","4":"1rem","6":"1.5rem","8":"2rem"})j"),
      std::string::npos);
  EXPECT_EQ(designer::style_guide_tokens("minimal"), designer::default_design_tokens());
  // Guide names are matched with their case, and an unknown one quietly yields the default tokens.
  EXPECT_EQ(designer::style_guide_tokens("Dark"), designer::default_design_tokens());
  const std::string dark = json::to_string(designer::style_guide_tokens("dark"));
  EXPECT_NE(dark.find(R"("neutral":{"100":"#27272a","200":"#e4e4e7")"), std::string::npos);
  EXPECT_NE(dark.find(R"("50":"#18181b","500":"#71717a")"), std::string::npos);
  const std::string corporate = json::to_string(designer::style_guide_tokens("corporate"));
  EXPECT_NE(corporate.find(R"("fontFamily":{"body":"Inter, sans-serif","heading":"Georgia, serif")"), std::string::npos);
  // The value itself contains a parenthesis followed by a quote, which would end a plain raw
  // string; the j delimiter prevents that.
  EXPECT_NE(json::to_string(designer::style_guide_tokens("glassmorphism"))
                .find(R"j("md":"0 8px 32px 0 rgba(31, 38, 135, 0.37)")j"),
            std::string::npos);

  // "form_page" has no tree of its own and gets the blank container, as does "Dashboard" with its
  // capital D below.
  const std::string blank = json::to_string(designer::template_tree("form_page"));
  EXPECT_EQ(
      masked(blank),
      R"({"children":[],"classes":["flex","flex-col","gap-4","p-8","min-h-screen"],"id":"<id>","node_type":"container","props":{"display":"flex","flexDirection":"column","gap":"1rem","minHeight":"100vh","padding":"2rem"}})");
  EXPECT_EQ(masked(json::to_string(designer::template_tree("Dashboard"))), masked(blank));
  const std::string a = json::to_string(designer::template_tree("dashboard"));
  const std::string b = json::to_string(designer::template_tree("dashboard"));
  // Every call gives the nodes new ids, so two trees of one template differ until the ids are
  // masked.
  EXPECT_NE(a, b);
  EXPECT_EQ(masked(a), masked(b));
  EXPECT_EQ(
      masked(a),
      R"({"children":[{"children":[],"classes":["w-64","border-r","bg-zinc-50"],"id":"<id>","node_type":"sidebar","props":{"collapsed":false,"items":[{"active":true,"icon":"home","label":"Dashboard"},{"active":false,"icon":"chart","label":"Analytics"},{"active":false,"icon":"gear","label":"Settings"}],"position":"left"}},{"children":[{"children":[],"classes":["text-2xl","font-bold"],"id":"<id>","node_type":"text","props":{"fontSize":"1.5rem","fontWeight":"700","text":"Dashboard"}}],"classes":["flex-1","p-6"],"id":"<id>","node_type":"container","props":{"display":"flex","flexDirection":"column","gap":"1.5rem","padding":"1.5rem"}}],"classes":["flex","min-h-screen"],"id":"<id>","node_type":"container","props":{"display":"flex","minHeight":"100vh"}})");
  EXPECT_NE(masked(json::to_string(designer::template_tree("landing_page"))).find(R"("columns":3,)"), std::string::npos);
  EXPECT_NE(json::to_string(designer::template_tree("login_page")).find(R"("submitText":"Sign In")"), std::string::npos);
}

TEST_F(ToolTest, DesignDocumentsFromGenerateToExport) {
  EXPECT_EQ(call("designer_generate", "{}"), "ERROR: prompt is required");
  EXPECT_EQ(call("designer_generate", R"({"prompt":""})"), "ERROR: prompt is required");
  EXPECT_EQ(call("designer_generate", R"({"prompt":5})"), "ERROR: prompt is required");
  // The angle brackets and the dash in the prompt are there for the exports below, which have to
  // escape or drop them.
  const json::Value summary = parsed(
      call("designer_generate", R"({"prompt":"hello-world app <b>","template":"dashboard","style_guide":"dark"})"));
  const std::string id = summary.find("design_id")->as_string();
  const fs::path file = project() / ".corvanta/designs" / id / "design.json";
  // The path contains the new id too, so it has to be masked like the summary.
  EXPECT_EQ(masked(json::to_string(summary)), R"({"design_id":"<id>","name":"hello-world app <b>","saved_to":")" +
                                                  masked(file.string()) +
                                                  R"(","template_used":"dashboard","viewport":"desktop"})");
  const std::string doc_text = files::read_regular(file);
  EXPECT_TRUE(doc_text.starts_with("{\n  \"created_at\": \"")) << doc_text.substr(0, 40);
  EXPECT_FALSE(doc_text.ends_with("\n"));
  const json::Value doc = parsed(doc_text);
  std::vector<std::string> keys;
  for (const auto& m : doc.as_object()) keys.push_back(m.name);
  // Members are written in sorted order, whatever order the tool built them in.
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "id", "name", "root", "tokens", "updated_at", "viewport"}));
  const std::string created = doc.find("created_at")->as_string();
  EXPECT_TRUE(is_plus_zero_time(created)) << created;
  EXPECT_EQ(*doc.find("updated_at"), *doc.find("created_at"));
  // The document starts with the default tokens although the call named the dark guide;
  // designer_apply_style_guide further down is what brings in the dark ones.
  EXPECT_EQ(*doc.find("tokens"), designer::default_design_tokens());

  // The HTML export takes the address of its script from the context, so this must be set before
  // the call.
  ctx.designer_style_url = "https://styles.example/t.js";
  const json::Value html = parsed(call("designer_export", R"({"design_id":")" + id + R"(","format":"html"})"));
  const std::string page = html.find("files")->as_array()[0].find("content")->as_string();
  EXPECT_EQ(page,
            "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"UTF-8\">\n"
            "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
            "  <title>hello-world app &lt;b&gt;</title>\n  <script src=\"https://styles.example/t.js\"></script>\n"
            "</head>\n<body class=\"min-h-screen\">\n  <div class=\"flex flex-col min-h-screen\">\n"
            "    <!-- Generated by Corvanta Designer -->\n  </div>\n</body>\n</html>");
  const json::Value react = parsed(call("designer_export", R"({"design_id":")" + id + R"(","format":"react"})"));
  const json::Value& react_file = react.find("files")->as_array()[0];
  // The words are "hello-world", "app" and "<b>". The last one begins with a bracket, so its b is
  // not upper-cased, and dropping the dash and the brackets leaves HelloworldAppb.
  EXPECT_EQ(react_file.find("path")->as_string(), "HelloworldAppb.tsx");
  EXPECT_EQ(
      react_file.find("content")->as_string(),
      "import React from 'react';\n\nexport function HelloworldAppb() {\n  return (\n"
      "    <div className=\"flex flex-col min-h-screen\">\n      {/* Generated from Corvanta Designer \xe2\x80\x94 design_id: " +
          id + " */}\n    </div>\n  );\n}\n");
  // "xml" is not a known format and falls back to json, which carries the whole document. The
  // expected value goes through canonical() to get the same member order.
  EXPECT_EQ(parsed(call("designer_export", R"({"design_id":")" + id + R"(","format":"xml"})")),
            json::canonical(parsed(R"({"format":"json","document":)" + doc_text + "}")));

  const json::Value shot = parsed(call("designer_screenshot", R"({"design_id":")" + id + R"(","viewport":"mobile"})"));
  EXPECT_EQ(shot.find("width")->as_u64(), 375u);
  EXPECT_NE(shot.find("html")->as_string().find(
                "<body style=\"width: 375px\" class=\"min-h-screen bg-white\">\n  <!-- Preview of design: " + id),
            std::string::npos);
  // With no viewport in the call, the preview of this desktop design is 1440 wide.
  EXPECT_EQ(parsed(call("designer_screenshot", R"({"design_id":")" + id + R"("})")).find("width")->as_u64(), 1440u);

  EXPECT_EQ(call("designer_apply_style_guide", R"({"design_id":")" + id + R"(","guide_name":"dark"})"),
            R"({"applied":"dark","design_id":")" + id + R"("})");
  // Reads the tokens back from the stored document, which shows that the guide was saved and not
  // merely acknowledged.
  EXPECT_EQ(parsed(call("designer_get_tokens", R"({"design_id":")" + id + R"("})")),
            designer::style_guide_tokens("dark"));
  // replaced whole, not merged
  EXPECT_EQ(call("designer_set_tokens", R"({"design_id":")" + id + R"(","tokens":{"colors":{}}})"),
            R"({"design_id":")" + id + R"(","updated":true})");
  EXPECT_EQ(call("designer_get_tokens", R"({"design_id":")" + id + R"("})"), "{\n  \"colors\": {}\n}");
  // Without a design_id the answer is the default tokens, even though the design above now holds
  // others.
  EXPECT_EQ(parsed(call("designer_get_tokens")), designer::default_design_tokens());
  EXPECT_EQ(parsed(call("designer_refine", R"({"design_id":")" + id + R"(","feedback":"bigger"})")),
            parsed(R"({"design_id":")" + id + R"(","feedback_applied":"bigger","updated":true})"));
}

TEST_F(ToolTest, RefineEchoesTheFeedbackAndOnlyStampsTheDocument) {
  // A sparse document with its members out of order: refine has to cope without id, tokens or
  // viewport, and the rewrite below shows the sorting.
  write(".corvanta/designs/d1/design.json",
        R"({"root":{"node_type":"text"},"updated_at":"2020-01-01T00:00:00+00:00","name":"x"})");
  EXPECT_EQ(call("designer_refine", R"({"design_id":"d1","feedback":"make it blue","target_node":"n1"})"),
            "{\n  \"design_id\": \"d1\",\n  \"feedback_applied\": \"make it blue\",\n  \"updated\": true\n}");
  const std::string text = files::read_regular(project() / ".corvanta/designs/d1/design.json");
  const std::string stamp = parsed(text).find("updated_at")->as_string();
  EXPECT_NE(stamp, "2020-01-01T00:00:00+00:00");
  EXPECT_TRUE(is_plus_zero_time(stamp)) << stamp;
  // members rewritten in sorted order, the tree as it was
  EXPECT_EQ(text, "{\n  \"name\": \"x\",\n  \"root\": {\n    \"node_type\": \"text\"\n  },\n  \"updated_at\": \"" +
                      stamp + "\"\n}");
  // Missing feedback is no error and is echoed as an empty string.
  EXPECT_EQ(parsed(call("designer_refine", R"({"design_id":"d1"})")).find("feedback_applied")->as_string(), "");
}

TEST_F(ToolTest, DesignToolFailures) {
  write(".corvanta/designs/broken/design.json", "{not json");
  write(".corvanta/designs/list/design.json", "[1]");
  struct Case {
    std::string tool, args, result;
  };
  // A number as design_id counts as missing. The id is checked before a file is opened, so "../x"
  // is reported as invalid, not as not found.
  const Case cases[] = {
      {"designer_refine", "{}", "ERROR: design_id is required"},
      {"designer_export", R"({"design_id":7})", "ERROR: design_id is required"},
      {"designer_export", R"({"design_id":"../x"})", "ERROR: Invalid design_id: ../x"},
      {"designer_get_tokens", R"({"design_id":"a.b"})", "ERROR: Invalid design_id: a.b"},
      {"designer_refine", R"({"design_id":"nope"})", "ERROR: Design not found: No such file or directory"},
      {"designer_set_tokens", R"({"design_id":"list","tokens":{}})", "ERROR: Design document is not a JSON object"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.tool, c.args), c.result) << c.tool << c.args;
  // Only the start is compared, since the parser's own message follows it. The two tools word the
  // same trouble differently.
  EXPECT_TRUE(call("designer_export", R"({"design_id":"broken"})").starts_with("ERROR: Invalid design JSON: "));
  EXPECT_TRUE(call("designer_get_tokens", R"({"design_id":"broken"})").starts_with("ERROR: Invalid JSON: "));
  // The refused designer_set_tokens must leave the file as it was.
  EXPECT_EQ(files::read_regular(project() / ".corvanta/designs/list/design.json"), "[1]");
}

// A second writer of the document (the desktop designer, another bot
// session) that takes the lock file of the design's folder around its own
// read-change-save: neither side saves over a change it did not read.
TEST_F(ToolTest, DesignWritersShareTheFolderLock) {
  const json::Value made = parsed(call("designer_generate", R"({"prompt": "Shared"})"));
  const std::string id = made.find_last("design_id")->as_string();
  const fs::path file = project() / ".corvanta/designs" / id / "design.json";
  constexpr int kRounds = 30;
  std::atomic<bool> done = false;
  // Needs no atomic: only the other thread changes it, and the test reads it after join(), which
  // orders the two.
  std::int64_t saved = 0;
  std::thread other([&] {
    while (!done) {
      // Held until the end of this pass, so reading, changing and saving happen under one lock.
      // The tools have to take the same .lock file for the test to hold.
      files::FileLock lock(file.parent_path() / ".lock");
      json::Value doc = parsed(files::read_regular(file));
      const json::Value* rev = doc.find_last("rev");
      // Worked out before the erase below, which would leave the pointer rev dangling. A document
      // without the member counts as 0, so the first save writes 1.
      const std::int64_t next = (rev ? std::stoll(json::to_string(*rev)) : 0) + 1;
      // The old member is removed before the new one is appended, so there is one "rev" and not
      // two.
      std::erase_if(doc.as_object(), [](const json::Member& m) { return m.name == "rev"; });
      doc.as_object().push_back({"rev", json::Value(next)});
      files::write_atomic(file, json::to_string(json::canonical(std::move(doc))), 0666, files::Durability::process);
      ++saved;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // One argument object serves all three tools, each of which takes the members it knows.
    // Doubled braces are how fmt writes a literal brace.
    const std::string args = fmt::format(R"({{"design_id": "{}", "tokens": {{"n": {}}}, "guide_name": "dark"}})", id, i);
    // Rounds 0, 3, 6 and so on set tokens, rounds 1, 4, 7 apply the guide and rounds 2, 5, 8
    // refine.
    const std::string tool = i % 3 == 1   ? "designer_apply_style_guide"
                             : i % 3 == 2 ? "designer_refine"
                                          : "designer_set_tokens";
    ASSERT_FALSE(call(tool, args).starts_with("ERROR")) << tool;
  }
  done = true;
  other.join();
  const json::Value doc = parsed(files::read_regular(file));
  // Must stop the test here, because the next line dereferences the pointer.
  ASSERT_NE(doc.find_last("rev"), nullptr);
  // Each pass of the other thread adds one to both numbers. Had a tool saved an older copy over a
  // newer one, rev would have dropped back and ended below saved.
  EXPECT_EQ(json::to_string(*doc.find_last("rev")), std::to_string(saved));
  // The last rounds are 28, which applies the dark guide, and 29, which only refines, so the dark
  // tokens must remain. With 31 rounds the last one would set {"n": 30} instead, so a change to
  // kRounds has to keep this in mind.
  EXPECT_EQ(json::to_string(*doc.find_last("tokens")),
            json::to_string(json::canonical(designer::style_guide_tokens("dark"))));
  EXPECT_EQ(doc.find_last("id")->as_string(), id);
}

TEST_F(ToolTest, ListDesignsSkipsWhatDoesNotRead) {
  // A project with no design yet gives an empty list, not an error.
  EXPECT_EQ(call("designer_list_designs"), "{\n  \"designs\": [],\n  \"total\": 0\n}");
  const json::Value made = parsed(call("designer_generate", R"({"prompt":"one","viewport":"watch"})"));
  // Three things the listing has to pass over: a document that does not parse, a folder without
  // design.json, and a loose file among the folders.
  write(".corvanta/designs/broken/design.json", "{not json");
  write(".corvanta/designs/empty/other.txt", "");
  write(".corvanta/designs/file.json", "{}");
  const json::Value listed = parsed(call("designer_list_designs"));
  EXPECT_EQ(listed.find("total")->as_u64(), 1u);
  const json::Value& d = listed.find("designs")->as_array()[0];
  EXPECT_EQ(d.find("id")->as_string(), made.find("design_id")->as_string());
  // A viewport name such as "watch" is stored and listed as given.
  EXPECT_EQ(d.find("viewport")->as_string(), "watch");
}

TEST_F(ToolTest, ComponentLibraryByCategory) {
  const json::Value display = parsed(call("designer_get_component_library", R"({"category":"display"})"));
  std::vector<std::string> types;
  for (const auto& c : display.find("components")->as_array()) types.push_back(c.find("type")->as_string());
  EXPECT_EQ(types, (std::vector<std::string>{"card", "table", "modal"}));
  // The category filters only the components; the templates are listed in full.
  EXPECT_EQ(display.find("templates")->as_array().size(), 8u);
  EXPECT_TRUE(
      parsed(call("designer_get_component_library", R"({"category":"Display"})")).find("components")->as_array().empty());
  // A category that is not a string is treated as absent and gives all 14 components, while the
  // unknown name "Display" above gives none.
  EXPECT_EQ(parsed(call("designer_get_component_library", R"({"category":3})")).find("components")->as_array().size(),
            14u);
  EXPECT_TRUE(call("designer_get_component_library")
                  .starts_with("{\n  \"components\": [\n    {\n      \"category\": \"layout\",\n      \"description\""));
}

}  // namespace
}  // namespace corvanta::sidekick::tools::test
