#include "designer/designer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "corvanta/files/files.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/testkit/http_server.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::desktop::designer {
namespace {

namespace fs = std::filesystem;
using testkit::HttpRequest;
using testkit::HttpResponse;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Compares with a file of golden/; CORVANTA_UPDATE_GOLDEN=1 writes it instead.
void expect_golden(const std::string& name, const std::string& actual) {
  const fs::path file = fs::path(DESIGNER_GOLDEN_DIR) / name;
  if (std::getenv("CORVANTA_UPDATE_GOLDEN") != nullptr) put(file, actual);
  EXPECT_EQ(actual, slurp(file)) << name;
}

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(v).value() : json::Value();
}

bool is_uuid_v4(std::string_view s) {
  if (s.size() != 36 || s[14] != '4' || std::string_view("89ab").find(s[19]) == std::string_view::npos) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) return false;
  }
  return true;
}

// Every occurrence of each text replaced by the mask.
std::string masked(std::string text, const std::set<std::string>& values, std::string_view mask) {
  for (const auto& v : values)
    for (auto at = text.find(v); at != std::string::npos; at = text.find(v, at + mask.size()))
      text.replace(at, v.size(), mask);
  return text;
}

// The ids of a tree replaced by "<id>", each checked to be a version-4 UUID.
void mask_ids(json::Value& node, std::set<std::string>& seen) {
  for (auto& m : node.as_object()) {
    if (m.name == "id") {
      EXPECT_TRUE(is_uuid_v4(m.value.as_string())) << m.value.as_string();
      EXPECT_TRUE(seen.insert(m.value.as_string()).second);
      m.value = "<id>";
    } else if (m.name == "children") {
      for (auto& c : m.value.as_array()) mask_ids(c, seen);
    }
  }
}

std::size_t count_nodes(const json::Value& node) {
  std::size_t n = 1;
  for (const auto& c : node.find("children")->as_array()) n += count_nodes(c);
  return n;
}

std::size_t count_leaves(const json::Value& v) {
  if (!v.is_object()) return 1;
  std::size_t n = 0;
  for (const auto& m : v.as_object()) n += count_leaves(m.value);
  return n;
}

std::string error_of(const std::function<std::string()>& f) {
  try {
    return "answered " + f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

// A design written by generation without a model, in a project of its own.
struct Project {
  testkit::TempDir dir{"designer"};
  std::string path = dir.path().string();
  std::string make(std::string_view prompt, std::optional<std::string> templ = std::nullopt) {
    DesignGenerateRequest r;
    r.prompt = prompt;
    r.viewport = "desktop";
    r.project_path = path;
    r.template_ = std::move(templ);
    return parse(generate(r)).find("design_id")->as_string();
  }
  fs::path file(std::string_view id) const { return dir.path() / ".corvanta" / "designs" / id / "design.json"; }
};

TEST(DesignerChecks, PathAndIdRules) {
  const std::pair<std::string, std::string> paths[] = {
      {"", "project_path must not be empty"},
      {"rel/dir", "project_path must be an absolute path"},
      {"/a/../b", "project_path must not contain '..' components"},
      {"/a/b/..", "project_path must not contain '..' components"},
      {"/a/..hidden/a..b", ""},
      {"/does/not/exist", ""},
  };
  for (const auto& [path, want] : paths) EXPECT_EQ(validate_project_path(path).value_or(""), want) << path;
  const std::pair<std::string, std::string> ids[] = {
      {"", "design_id cannot be empty"},
      {"a..b", "design_id contains invalid path characters: a..b"},
      {"a/b", "design_id contains invalid path characters: a/b"},
      {"a\\b", "design_id contains invalid path characters: a\\b"},
      {"a.b", "design_id contains invalid characters: a.b"},
      {"a b", "design_id contains invalid characters: a b"},
      {"-x", ""},
      {"Åsa_数字_٣-9", ""},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", ""},
  };
  for (const auto& [id, want] : ids) EXPECT_EQ(validate_design_id(id).value_or(""), want) << id;
  // the path is judged first
  EXPECT_EQ(error_of([] { return delete_design({"a b", "rel"}); }), "project_path must be an absolute path");
}

TEST(DesignerTemplates, TreesTokensAndNames) {
  const std::pair<std::string, std::size_t> trees[] = {
      {"landing_page", 5},  {"dashboard", 5},  {"form_page", 11},    {"blog_layout", 9},  {"pricing_page", 7},
      {"settings_page", 5}, {"login_page", 4}, {"profile_page", 12}, {"Landing_page", 1}, {"", 1}};
  std::string golden;
  std::set<std::string> seen;
  for (const auto& [id, nodes] : trees) {
    json::Value tree = template_tree(id);
    EXPECT_EQ(count_nodes(tree), nodes) << id;
    mask_ids(tree, seen);
    golden += "== " + id + "\n" + json::to_string(tree, json::Style::pretty) + "\n";
  }
  expect_golden("templates.golden", golden);

  const json::Value tokens = default_design_tokens();
  EXPECT_EQ(count_leaves(tokens), 87u);
  expect_golden("tokens.golden", json::to_string(tokens, json::Style::pretty));

  const std::pair<std::string, std::string> names[] = {
      {"landing_page", "Landing Page"}, {"my_custom_page", "My Custom Page"},        {"", ""}, {"_x_", " X "},
      {"ßeta_page", "SSeta Page"},      {"already_Upper_CASE", "Already Upper CASE"}};
  for (const auto& [id, name] : names) EXPECT_EQ(template_display_name(id), name) << id;

  const json::Value loaded = parse(load_template({"/no/such/project", "pricing_page"}));
  EXPECT_EQ(loaded.as_object().front().name, "id");
  EXPECT_EQ(loaded.find("name")->as_string(), "Pricing Page");
  EXPECT_EQ(loaded.find("created_at")->as_string(), loaded.find("updated_at")->as_string());
  EXPECT_EQ(count_nodes(*loaded.find("root")), 7u);
  EXPECT_EQ(error_of([] { return load_template({"rel", "landing_page"}); }), "project_path must be an absolute path");
  EXPECT_EQ(parse(list_templates()).as_array().size(), 8u);
}

TEST(DesignerStore, GeneratedFileFormAndListing) {
  Project p;
  const std::string id = p.make("  \n A <b> page", "login_page");
  const std::string text = slurp(p.file(id));
  const json::Value doc = parse(text);
  EXPECT_EQ(doc.as_object().front().name, "created_at");
  EXPECT_EQ(doc.as_object().back().name, "viewport");
  EXPECT_TRUE(doc.find("created_at")->as_string().ends_with("+00:00"));
  EXPECT_EQ(text.back(), '}');
  // the form, with the id and times masked
  std::set<std::string> ids{id};
  json::Value root = *doc.find("root");
  mask_ids(root, ids);
  expect_golden("design_json.golden",
                masked(masked(text, ids, "<id>"), {doc.find("created_at")->as_string()}, "<time>"));

  // exports: React as given, the HTML title escaped
  EXPECT_EQ(parse(export_design({p.path, id, "react"})).find("files")->as_array()[0].find("path")->as_string(),
            "A<b>Page.tsx");
  std::string exports;
  for (const char* format : {"react", "html"}) {
    std::string code = parse(export_design({p.path, id, format})).find("code")->as_string();
    exports += masked(code, {id}, "<id>");
  }
  expect_golden("exports.golden", exports);
  EXPECT_EQ(parse(export_design({p.path, id, "json"})).find("code")->as_string(), text);
  EXPECT_EQ(error_of([&] { return export_design({p.path, id, "HTML"}); }), "Unsupported export format: HTML");

  // listing over broken neighbours, newest first, equal times stable
  const fs::path designs = p.dir.path() / ".corvanta" / "designs";
  put(designs / "broken" / "design.json", "{not json");
  put(designs / "array" / "design.json", "[1,2]");
  put(designs / "latin1" / "design.json", "{\"name\":\"\xe9\"}");
  put(designs / "late" / "design.json", R"({"id":"late","updated_at":"9999-01-01T00:00:00+00:00"})");
  put(designs / "plain-file", "x");
  fs::create_directories(designs / "empty");
  const json::Value list = parse(list_designs({p.path}));
  ASSERT_EQ(list.as_array().size(), 3u) << json::to_string(list);
  EXPECT_EQ(list.as_array()[0].find("id")->as_string(), "late");
  EXPECT_EQ(list.as_array()[1].find("id")->as_string(), id);
  EXPECT_EQ(json::to_string(list.as_array()[2]),
            R"({"id":"","name":"","viewport":"desktop","created_at":"","updated_at":""})");
  EXPECT_EQ(list_designs({(p.dir.path() / "nothing").string()}), "[]");

  EXPECT_EQ(delete_design({id, p.path}), "null");
  EXPECT_EQ(delete_design({id, p.path}), "null");
  EXPECT_FALSE(fs::exists(p.file(id).parent_path()));
}

// A cloned repository can ship .corvanta, or a folder below it, as a link to
// a place elsewhere: no design is read from there, and no edit, export or
// deletion writes there.
TEST(DesignerStore, FoldersThatAreLinksAreNeitherReadNorWritten) {
  for (const char* link : {"", ".corvanta", ".corvanta/designs", ".corvanta/designs/d1", ".corvanta/exports"}) {
    SCOPED_TRACE(link);
    Project p;
    testkit::TempDir outside;
    const fs::path tree = *link ? outside.path() : p.dir.path();
    put(tree / ".corvanta/designs/d1/design.json", R"({"id":"d1","name":"outside"})");
    put(tree / ".corvanta/exports/d1/index.html", "outside");
    if (*link) testkit::plant_link(p.dir / link, outside / link);
    const auto before = testkit::tree_snapshot(outside.path());

    EXPECT_EQ(list_designs({p.path}).find("outside") != std::string::npos, !*link);
    EXPECT_EQ(error_of([&] {
                return set_tokens({p.path, "d1", parse(R"({"a":1})")});
              }).starts_with("answered"),
              !*link);
    error_of([&] { return save_to_project({p.path, "d1", "html", "<p>new</p>"}); });
    EXPECT_EQ(delete_design({"d1", p.path}), "null");
    if (*link) {
      EXPECT_EQ(testkit::tree_snapshot(outside.path()), before);
    } else {
      EXPECT_EQ(slurp(p.dir / ".corvanta/exports/d1/index.html"), "<p>new</p>");
      EXPECT_FALSE(fs::exists(p.dir / ".corvanta/designs/d1"));
    }
  }
}

TEST(DesignerStore, NoGenerationHidesAfterAWriteCutShort) {
  Project p;
  const std::string id = p.make("kept");
  const std::string before = slurp(p.file(id));
  // the process may write no file past 4 KiB: the big save fails part-way
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string big_tokens = "{\"pad\":\"" + std::string(64 * 1024, 'x') + "\"}";
  const std::string set = error_of([&] { return set_tokens({p.path, id, parse(big_tokens)}); });
  const std::string saved = error_of([&] { return save_to_project({p.path, id, "json", big_tokens}); });
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(set, "File too large (os error 27)");
  EXPECT_EQ(saved, "File too large (os error 27)");
  EXPECT_EQ(slurp(p.file(id)), before);
  EXPECT_EQ(parse(list_designs({p.path})).as_array().size(), 1u);
}

TEST(DesignerTokens, NonObjectDocumentsAreRefusedBeforeAnyWrite) {
  Project p;
  const std::string id = "arr";
  put(p.file(id), "[1]");
  EXPECT_EQ(error_of([&] {
              return refine({id, "x", std::nullopt, p.path, std::nullopt, std::nullopt, "t"});
            }),
            "Invalid design JSON: top level is not an object");
  EXPECT_EQ(error_of([&] {
              return set_tokens({p.path, id, json::Value(1)});
            }),
            "Invalid design JSON: top level is not an object");
  EXPECT_EQ(slurp(p.file(id)), "[1]");
  EXPECT_EQ(get_tokens({p.path, id}), "null");
  EXPECT_EQ(get_tokens({p.path, std::nullopt}), json::to_string(default_design_tokens()));
}

// The daemon's bots change a design under the lock file of its folder; the
// desktop's own writes wait for it too.
TEST(DesignerTokens, ATokenEditWaitsForTheDesignsLockFile) {
  Project p;
  const std::string id = "locked";
  put(p.file(id), R"({"name":"n"})");
  std::future<std::string> edit;
  {
    files::FileLock bot(p.file(id).parent_path() / ".lock");
    edit = std::async(std::launch::async, [&] { return set_tokens({p.path, id, parse(R"({"a":1})")}); });
    // nothing to wait on but time: what is checked is that no write comes
    EXPECT_EQ(edit.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(slurp(p.file(id)), R"({"name":"n"})");
  }
  EXPECT_EQ(edit.get(), R"({"a":1})");
  EXPECT_NE(slurp(p.file(id)).find(R"("tokens")"), std::string::npos);
}

// The gateway stand-in answers what each case scripts; the client sorts it.
TEST(DesignerGateway, OutcomesByAnswer) {
  testkit::HttpServer gateway;
  testkit::ScopedEnv base("GATEWAY_URL", gateway.url());
  struct Case {
    std::string provider;
    HttpResponse answer;
    std::string want;  // "answered:<text>", "unavailable" or the failure's text
  };
  const std::string chat_ok =
      R"({"choices":[{"message":{"content":"hi"}}],"usage":{"prompt_tokens":1000,"completion_tokens":500}})";
  auto with_credits = HttpResponse::json(200, R"({"content":[{"text":"yo"}],"model":"m2"})");
  with_credits.headers.push_back({"x-credits-charged", "1.5"});
  const Case cases[] = {
      {"openai", HttpResponse::json(200, chat_ok), "answered:hi 1000/500 openai-model"},
      {"anthropic", with_credits, "answered:yo 0/0 m2 credits 1.5"},
      {"anthropic", HttpResponse::json(200, R"({"content":[]})"), "unavailable"},
      {"groq", HttpResponse::json(200, R"({"choices":[{"message":{"content":""}}]})"), "unavailable"},
      {"anthropic", HttpResponse::text(200, "not json"), "error decoding"},
      {"openai", HttpResponse::json(402, R"({"error":"No credits left"})"), "No credits left"},
      {"openai", HttpResponse::json(402, R"({"error":{"x":1}})"), "Insufficient credits to complete this request"},
      {"openai", HttpResponse::text(403, "nope"), "Access denied"},
      {"openai", HttpResponse::text(429, ""), "Rate limit exceeded \u2014 please try again shortly"},
      {"openai", HttpResponse::json(401, R"({"error":"x"})"), "unavailable"},
      {"openai", HttpResponse::text(500, "boom"), "unavailable"},
      {"OpenAI", HttpResponse::text(200, ""),
       "Unsupported provider: OpenAI. Allowed providers: [\"anthropic\", \"openai\", \"google\", \"groq\", "
       "\"cerebras\", \"minimax\", \"zhipu\", \"openrouter\"]"},
  };
  for (const auto& c : cases) {
    gateway.route_prefix("POST", "/", [&](const HttpRequest&) { return c.answer; });
    const auto o = call_design_model(
        {"make a page", "desktop", "{}", std::nullopt, std::nullopt, "openai-model", c.provider, "tok"});
    std::string got;
    if (o.kind == DesignModelOutcome::Kind::answered) {
      got = "answered:" + o.reply.text + " " + std::to_string(o.reply.input_tokens) + "/" +
            std::to_string(o.reply.output_tokens) + " " + o.reply.model;
      if (o.reply.credits_charged) got += " credits " + fmt::format("{}", *o.reply.credits_charged);
    } else if (o.kind == DesignModelOutcome::Kind::unavailable) {
      got = "unavailable";
    } else {
      got = o.message.substr(0, c.want == "error decoding" ? 14 : std::string::npos);
    }
    EXPECT_EQ(got, c.want) << c.provider << " " << c.answer.status;
  }
  const auto requests = gateway.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].path, "/v1/openai/v1/chat/completions");
  EXPECT_EQ(requests[1].path, "/v1/anthropic/v1/messages");
  EXPECT_EQ(requests[0].header("Authorization").value_or(""), "Bearer tok");
  EXPECT_EQ(requests[0].header("x-session-id").value_or(""), "designer");
  const json::Value chat = parse(requests[0].body);
  EXPECT_EQ(chat.as_object().front().name, "max_tokens");
  EXPECT_EQ(chat.find("messages")->as_array().size(), 2u);
  EXPECT_EQ(parse(requests[1].body).find("system")->as_string().substr(0, 22), "You are a UI design ge");
  EXPECT_EQ(estimate_cost_usd(1000, 500), 0.0009);

  // no token: nothing is sent, whatever else is wrong
  const std::size_t sent = gateway.request_count();
  EXPECT_EQ(call_design_model({std::string(40000, 'x'), "", "", {}, {}, "m", "nope", ""}).kind,
            DesignModelOutcome::Kind::unavailable);
  // 32,000 characters pass even in multi-byte letters; one more does not
  const std::string at_limit = [] {
    std::string s;
    for (int i = 0; i < 32000; ++i) s += "é";
    return s;
  }();
  gateway.route_prefix("POST", "/", [&](const HttpRequest&) { return HttpResponse::json(200, chat_ok); });
  EXPECT_EQ(call_design_model({at_limit, "", "", {}, {}, "m", "openai", "t"}).kind, DesignModelOutcome::Kind::answered);
  EXPECT_EQ(call_design_model({at_limit + "é", "", "", {}, {}, "m", "openai", "t"}).message,
            "Prompt too long (32001 chars). Please keep prompts under 32000 characters.");
  EXPECT_EQ(gateway.request_count(), sent + 1);
  // a base that ends in "/" is used as given
  testkit::ScopedEnv slash("GATEWAY_URL", gateway.url() + "/");
  call_design_model({"p", "", "", {}, {}, "m", "openrouter", "t"});
  EXPECT_EQ(gateway.requests().back().target, "//v1/openrouter/v1/chat/completions");
}

TEST(DesignerGenerate, ModelTreesFallbacksAndUsage) {
  testkit::HttpServer gateway;
  testkit::ScopedEnv base("GATEWAY_URL", gateway.url());
  std::string content;
  gateway.route_prefix("POST", "/", [&](const HttpRequest&) {
    std::string body;
    json::Writer w(body);
    w.begin_object().key("content").begin_array().begin_object().field("text", content).end_object().end_array();
    w.key("usage").begin_object().field("input_tokens", 1000).field("output_tokens", 500).end_object().end_object();
    return HttpResponse::json(200, body);
  });
  Project p;
  const std::pair<std::string, std::string> answers[] = {
      {"```json\n{\"root\":{\"node_type\":\"hero\"}}\n```", R"({"node_type":"hero"})"},
      {"Here it is: {\"node_type\":\"text\",\"props\":{}} enjoy", R"({"node_type":"text","props":{}})"},
      {"{\"root\":null}", "null"},
      {"[1,2]", "pricing"},
      {"no braces", "pricing"},
  };
  for (const auto& [answer, want] : answers) {
    content = answer;
    DesignGenerateRequest r{"Pricing", "Mobile",     std::nullopt, "pricing_page",
                            p.path,    std::nullopt, std::nullopt, "tok"};
    const json::Value result = parse(generate(r));
    const json::Value& root = *result.find("root");
    if (want == "pricing")
      EXPECT_EQ(count_nodes(root), 7u) << answer;
    else
      EXPECT_EQ(json::to_string(root), want) << answer;
    EXPECT_EQ(result.find("viewport")->as_string(), "desktop");
    EXPECT_EQ(
        json::to_string(*result.find("token_usage")),
        R"({"input_tokens":1000,"output_tokens":500,"total_tokens":1500,"credits_charged":null,"model":"claude-haiku-4-5-20251001","cost_usd":0.0009})");
  }
  // without a token: the template, no request
  const std::size_t sent = gateway.request_count();
  const std::string id = p.make(std::string(10, ' ') + std::string(60, 'a'));
  EXPECT_EQ(gateway.request_count(), sent);
  const json::Value usage = parse(get_usage({p.path, id}));
  ASSERT_EQ(usage.as_array().size(), 1u);
  EXPECT_EQ(usage.as_array()[0].find("model")->as_string(), "template");
  EXPECT_EQ(json::to_string(*usage.as_array()[0].find("cost_usd")), "0.0");
  EXPECT_EQ(parse(list_designs({p.path})).as_array().size(), 6u);
  EXPECT_EQ(parse(get_usage({p.path, std::nullopt})).as_array().size(), 6u);
  EXPECT_EQ(parse(slurp(p.file(id))).find("name")->as_string(), std::string(40, 'a'));
}

// A refinement whose model answers late loses against a token edit made
// meanwhile: it reports the conflict, and the edit stays in the file.
TEST(DesignerRefine, ConcurrentTokenEditWins) {
  testkit::HttpServer gateway;
  testkit::ScopedEnv base("GATEWAY_URL", gateway.url());
  std::promise<void> asked;
  std::promise<void> edited;
  auto edited_f = edited.get_future().share();
  gateway.route_prefix("POST", "/", [&](const HttpRequest&) {
    asked.set_value();
    edited_f.wait_for(std::chrono::seconds(1));
    return HttpResponse::json(200, R"({"content":[{"text":"{\"node_type\":\"x\"}"}]})");
  });
  Project p;
  const std::string id = p.make("page");
  auto refined = std::async(std::launch::async, [&] {
    return error_of([&] { return refine({id, "bigger", std::nullopt, p.path, std::nullopt, std::nullopt, "t"}); });
  });
  asked.get_future().wait();
  set_tokens({p.path, id, parse(R"({"edited":true})")});
  edited.set_value();
  EXPECT_EQ(refined.get(), "Design was modified concurrently, please retry");
  EXPECT_EQ(json::to_string(*parse(slurp(p.file(id))).find("tokens")), R"({"edited":true})");

  // without a token the tree stays and only updated_at moves
  const json::Value before = parse(slurp(p.file(id)));
  const json::Value r = parse(refine({id, "x", "node", p.path, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(r.find("token_usage")->find("model")->as_string(), "unchanged");
  EXPECT_EQ(*r.find("root"), *before.find("root"));
}

}  // namespace
}  // namespace corvanta::desktop::designer
