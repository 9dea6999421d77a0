// The designer's building blocks and tools: ids, names, tokens, templates,
// and the nine tools that make, read, change and export design documents.

#include "corvanta/sidekick/tools/designer.h"

#include <unicode/uchar.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "corvanta/agent/own_folder/own_folder.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/files/beneath.h"
#include "corvanta/files/files.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/text/markup.h"
#include "corvanta/text/rfc3339.h"
#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"
#include "sidekick/tools/tool_arms.h"

namespace corvanta::sidekick::tools {

namespace fs = std::filesystem;

namespace {

// The member `name` of an object (the last one of that name).
json::Value* member(json::Value& object, std::string_view name) {
  // The scan goes on after a match, so with duplicate names the last one wins, the same choice
  // find_last makes for readers. The pointer aims into the object's own storage: use it before
  // members are added. A missing name gives null, and the value passed in must be an object.
  json::Value* found = nullptr;
  for (auto& m : object.as_object())
    if (m.name == name) found = &m.value;
  return found;
}

}  // namespace

namespace designer {

namespace {

// The base that every style guide starts from. The json delimiter of the raw string is needed:
// values such as "rgb(0 0 0 / 0.05)" contain a bracket followed by a quote, which would end a
// plain R"( literal. style_guide_tokens() overwrites entries by path, so renaming or removing a
// key here means checking the paths there.
constexpr std::string_view kDefaultTokens = R"json({
"colors": {
  "primary": {"50": "#f0f9ff", "100": "#e0f2fe", "200": "#bae6fd", "300": "#7dd3fc", "400": "#38bdf8",
    "500": "#0ea5e9", "600": "#0284c7", "700": "#0369a1", "800": "#075985", "900": "#0c4a6e", "950": "#082f49"},
  "secondary": {"50": "#fdf4ff", "100": "#fae8ff", "200": "#f5d0fe", "300": "#f0abfc", "400": "#e879f9",
    "500": "#d946ef", "600": "#c026d3", "700": "#a21caf", "800": "#86198f", "900": "#701a75", "950": "#4a044e"},
  "accent": {"50": "#fff7ed", "100": "#ffedd5", "200": "#fed7aa", "300": "#fdba74", "400": "#fb923c",
    "500": "#f97316", "600": "#ea580c", "700": "#c2410c", "800": "#9a3412", "900": "#7c2d12", "950": "#431407"},
  "neutral": {"50": "#fafafa", "100": "#f4f4f5", "200": "#e4e4e7", "300": "#d4d4d8", "400": "#a1a1aa",
    "500": "#71717a", "600": "#52525b", "700": "#3f3f46", "800": "#27272a", "900": "#18181b", "950": "#09090b"},
  "success": "#22c55e", "warning": "#eab308", "error": "#ef4444"},
"typography": {
  "fontFamily": {"heading": "Inter, sans-serif", "body": "Inter, sans-serif", "mono": "JetBrains Mono, monospace"},
  "fontSize": {"xs": "0.75rem", "sm": "0.875rem", "base": "1rem", "lg": "1.125rem", "xl": "1.25rem",
    "2xl": "1.5rem", "3xl": "1.875rem", "4xl": "2.25rem"},
  "fontWeight": {"light": 300, "normal": 400, "medium": 500, "semibold": 600, "bold": 700},
  "lineHeight": {"tight": "1.25", "normal": "1.5", "relaxed": "1.75"}},
"spacing": {"1": "0.25rem", "2": "0.5rem", "3": "0.75rem", "4": "1rem", "6": "1.5rem", "8": "2rem",
  "12": "3rem", "16": "4rem"},
"borderRadius": {"none": "0", "sm": "0.125rem", "md": "0.375rem", "lg": "0.5rem", "xl": "0.75rem",
  "2xl": "1rem", "full": "9999px"},
"shadows": {"sm": "0 1px 2px 0 rgb(0 0 0 / 0.05)", "md": "0 4px 6px -1px rgb(0 0 0 / 0.1)",
  "lg": "0 10px 15px -3px rgb(0 0 0 / 0.1)", "xl": "0 20px 25px -5px rgb(0 0 0 / 0.1)"}
})json";

// Trees without ids: every build gives each node a new one.
constexpr std::string_view kBlankPage = R"json({"node_type": "container",
"props": {"display": "flex", "flexDirection": "column", "gap": "1rem", "padding": "2rem", "minHeight": "100vh"},
"children": [], "classes": ["flex", "flex-col", "gap-4", "p-8", "min-h-screen"]})json";

// A sidebar next to a content column. Only entries under "children" are nodes; the sidebar's
// "items" are plain properties and get no ids.
constexpr std::string_view kDashboard = R"json({"node_type": "container",
"props": {"display": "flex", "minHeight": "100vh"}, "classes": ["flex", "min-h-screen"], "children": [
 {"node_type": "sidebar", "props": {"items": [
    {"label": "Dashboard", "icon": "home", "active": true},
    {"label": "Analytics", "icon": "chart", "active": false},
    {"label": "Settings", "icon": "gear", "active": false}], "collapsed": false, "position": "left"},
  "classes": ["w-64", "border-r", "bg-zinc-50"], "children": []},
 {"node_type": "container", "props": {"display": "flex", "flexDirection": "column", "padding": "1.5rem", "gap": "1.5rem"},
  "classes": ["flex-1", "p-6"], "children": [
   {"node_type": "text", "props": {"text": "Dashboard", "fontSize": "1.5rem", "fontWeight": "700"},
    "classes": ["text-2xl", "font-bold"], "children": []}]}]})json";

// A centred card with a heading and a form. The form's inputs are data in its "fields" property
// and not child nodes, so they cannot be addressed by a node id.
constexpr std::string_view kLoginPage = R"json({"node_type": "container",
"props": {"display": "flex", "justifyContent": "center", "alignItems": "center", "minHeight": "100vh", "background": "#f4f4f5"},
"classes": ["flex", "items-center", "justify-center", "min-h-screen", "bg-zinc-100"], "children": [
 {"node_type": "card", "props": {"padding": "2rem", "shadow": "lg", "borderRadius": "xl", "background": "#ffffff"},
  "classes": ["w-full", "max-w-md", "p-8", "shadow-lg", "rounded-xl", "bg-white"], "children": [
   {"node_type": "text", "props": {"text": "Welcome back", "fontSize": "1.5rem", "fontWeight": "700", "textAlign": "center"},
    "classes": ["text-2xl", "font-bold", "text-center", "mb-6"], "children": []},
   {"node_type": "form", "props": {"fields": [
      {"label": "Email", "type": "email", "placeholder": "you@example.com", "required": true},
      {"label": "Password", "type": "password", "placeholder": "Password", "required": true}],
     "submitText": "Sign In", "layout": "stacked"},
    "classes": ["space-y-4"], "children": []}]}]})json";

// Four sections stacked in one column: navbar, hero, feature grid and footer. Each has an empty
// "children", since its content sits in its properties.
constexpr std::string_view kLandingPage = R"json({"node_type": "container",
"props": {"display": "flex", "flexDirection": "column", "minHeight": "100vh"},
"classes": ["flex", "flex-col", "min-h-screen"], "children": [
 {"node_type": "navbar", "props": {"brand": "Brand", "links": ["Features", "Pricing", "About"], "ctaText": "Get Started", "variant": "light"},
  "classes": ["flex", "items-center", "justify-between", "px-6", "py-4", "border-b"], "children": []},
 {"node_type": "hero", "props": {"headline": "Build Something Amazing", "subtext": "The fastest way to ship your next project.",
   "ctaText": "Get Started", "ctaSecondaryText": "Learn More", "alignment": "center"},
  "classes": ["flex", "flex-col", "items-center", "py-24", "px-6", "text-center"], "children": []},
 {"node_type": "feature_grid", "props": {"columns": 3, "features": [
   {"icon": "zap", "title": "Lightning Fast", "description": "Built for speed."},
   {"icon": "shield", "title": "Secure", "description": "Enterprise-grade security."},
   {"icon": "code", "title": "Developer First", "description": "APIs for every platform."}]},
  "classes": ["grid", "grid-cols-3", "gap-8", "px-6", "py-16"], "children": []},
 {"node_type": "footer", "props": {"brand": "Brand", "columns": [
   {"title": "Product", "links": ["Features", "Pricing", "Docs"]},
   {"title": "Company", "links": ["About", "Blog", "Careers"]}], "copyright": "2026 Brand. All rights reserved."},
  "classes": ["border-t", "px-6", "py-12"], "children": []}]})json";

// The text is compiled in, so a parse failure means that a constant above was edited wrongly. It
// is raised as std::logic_error and not as the ToolError used for bad arguments or files.
json::Value parse_builtin(std::string_view text) {
  auto v = json::parse(text);
  if (!v.ok()) throw std::logic_error("built-in designer JSON does not parse");
  return json::canonical(std::move(*v));
}

// Gives the node and all its children fresh ids.
void assign_ids(json::Value& node) {
  // Anything in a "children" array that is not an object is passed over without an id.
  if (!node.is_object()) return;
  // The id is appended before the loop below starts, since adding a member while iterating could
  // invalidate the iterators. It is added without looking for an existing one, so the trees must
  // come without ids.
  node.as_object().push_back({"id", json::Value(crypto::new_uuid())});
  for (auto& m : node.as_object()) {
    // Recursion follows "children" alone. For the dashboard that gives four ids: the outer
    // container, the sidebar, the inner container and the text.
    if (m.name == "children" && m.value.is_array())
      for (auto& child : m.value.as_array()) assign_ids(child);
  }
}

// Overwrites one existing value deep in the tokens, for example {"colors", "primary", "500"}. It
// creates nothing: each step of the path must already exist, and each step but the last must be an
// object, because the pointer from member() is used without a test. Pass only paths that occur in
// kDefaultTokens.
void set_at(json::Value& tokens, std::initializer_list<std::string_view> path, json::Value value) {
  json::Value* at = &tokens;
  for (auto name : path) at = member(*at, name);
  *at = std::move(value);
}

// Narrower than the alphanumeric test used elsewhere: a digit such as '3' fails here, which is how
// react_component_name() finds names that start with one. The cast is there because ICU takes code
// points as a signed 32-bit type.
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

}  // namespace

// An id becomes a folder name under .corvanta/designs, so this has to run before any path is built
// from it. Letters, digits, '-' and '_' pass; '/' and '.' do not, so "a/b" and ".." are refused
// and the id stays a single path component. An empty id is refused too.
void validate_design_id(std::string_view id) {
  // The UTF-8 test comes first because the loop below decodes code points, and it is skipped
  // entirely when this fails.
  bool ok = !id.empty() && text::is_valid_utf8(id);
  // There is no increment because next_code_point() moves i past the character it returns. The
  // loop stops at the first character that is refused.
  for (std::size_t i = 0; ok && i < id.size();) {
    const char32_t c = text::next_code_point(id, i);
    ok = c == '-' || c == '_' || text::is_alphanumeric(c);
  }
  if (!ok) throw ToolError(fmt::format("Invalid design_id: {}", id));
}

// Joins the words of a name with each first letter in upper case: "pricing page" becomes
// "PricingPage". The rest of each word is kept as it is, punctuation included, and a name of
// nothing but whitespace gives an empty string.
std::string to_component_name(std::string_view name) {
  std::string out;
  for (std::string_view word : text::split_unicode_whitespace(name)) {
    std::size_t i = 0;
    // Called only to move i past the first code point, so that a letter of several bytes is handed
    // to to_upper whole and not cut in the middle.
    text::next_code_point(word, i);
    out += text::to_upper(word.substr(0, i));
    out += word.substr(i);
  }
  return out;
}

// Turns a free design name into something usable as a function name and a file name. "log-in page"
// first becomes "Log-inPage" and then "LoginPage", since the hyphen is dropped; "3d view" becomes
// "3dView" and then "D3dView".
std::string react_component_name(std::string_view name) {
  const std::string full = to_component_name(name);
  std::string out;
  for (std::size_t i = 0; i < full.size();) {
    const std::size_t start = i;
    const char32_t c = text::next_code_point(full, i);
    // The original bytes from start to i are copied, so a kept character needs no encoding again.
    if (c == '_' || text::is_alphanumeric(c)) out.append(full, start, i - start);
  }
  // A name made only of punctuation or spaces ends up here. The test must stay ahead of the next
  // lines, which read the first character of out.
  if (out.empty()) return "Design";
  std::size_t first = 0;
  // An identifier cannot begin with a digit, so a 'D' is put in front of one; a leading underscore
  // is left alone.
  if (!is_alphabetic(text::next_code_point(out, first)) && out.front() != '_') out.insert(out.begin(), 'D');
  return out;
}

// Parses the constant again on each call, so the caller gets a value of its own and may change it
// freely, as style_guide_tokens() does.
json::Value default_design_tokens() { return parse_builtin(kDefaultTokens); }

// Starts from the full default tokens and overwrites a few entries, so the result is always a
// complete set. "minimal" has no branch: it and any unknown name return the defaults unchanged.
json::Value style_guide_tokens(std::string_view guide) {
  json::Value t = default_design_tokens();
  if (guide == "dark") {
    // Exchanges the two ends of the neutral scale: step 50 goes from #fafafa to #18181b and step
    // 900 from #18181b to #fafafa. The steps 200 to 800 keep their default values.
    set_at(t, {"colors", "neutral", "50"}, "#18181b");
    set_at(t, {"colors", "neutral", "100"}, "#27272a");
    set_at(t, {"colors", "neutral", "900"}, "#fafafa");
    set_at(t, {"colors", "neutral", "950"}, "#ffffff");
  } else if (guide == "playful") {
    // Only step 500 of each colour changes; the lighter and darker steps around it stay those of
    // the default palette.
    set_at(t, {"colors", "primary", "500"}, "#ec4899");
    set_at(t, {"colors", "accent", "500"}, "#8b5cf6");
    set_at(t, {"borderRadius", "md"}, "0.75rem");
    set_at(t, {"borderRadius", "lg"}, "1rem");
  } else if (guide == "corporate") {
    set_at(t, {"colors", "primary", "500"}, "#1e40af");
    set_at(t, {"colors", "primary", "600"}, "#1d4ed8");
    set_at(t, {"typography", "fontFamily", "heading"}, "Georgia, serif");
  } else if (guide == "glassmorphism") {
    set_at(t, {"colors", "primary", "500"}, "#6366f1");
    set_at(t, {"shadows", "md"}, "0 8px 32px 0 rgba(31, 38, 135, 0.37)");
  }
  return t;
}

// Picks a built-in tree by name; any other name, the empty one included, gives the blank page.
// designer_generate relies on that when no template is asked for.
json::Value template_tree(std::string_view name) {
  const std::string_view tree = name == "dashboard"      ? kDashboard
                                : name == "login_page"   ? kLoginPage
                                : name == "landing_page" ? kLandingPage
                                                         : kBlankPage;
  auto v = json::parse(tree);
  if (!v.ok()) throw std::logic_error("built-in designer template does not parse");
  // Ids are made per call and not stored in the constants, so two designs from one template never
  // share node ids.
  assign_ids(*v);
  return json::canonical(std::move(*v));
}

// A variable that is set but empty counts as not set, so the page never gets an empty script
// address from here.
std::string default_style_url() {
  if (auto v = text::utf8_env("CORVANTA_DESIGNER_STYLE_URL"); v && !v->empty()) return *v;
  return "https://cdn.jsdelivr.net/npm/@tailwindcss/browser@4";
}

}  // namespace designer

namespace arms {

namespace {

using designer::validate_design_id;

// The form used for design.json and for most tool answers. Both helpers canonicalise first, so
// callers need not care about the order in which they list members.
std::string pretty(const json::Value& v) { return json::to_string(json::canonical(v), json::Style::pretty); }
std::string compact(const json::Value& v) { return json::to_string(json::canonical(v)); }

// Used for the "saved_to" path reported to the model; reading and writing go through
// design_folder() and own_folder instead. The two spell the same location separately and must be
// changed together.
fs::path design_file(const ToolContext& ctx, std::string_view id) {
  return ctx.project_root / ".corvanta" / "designs" / std::string(id) / "design.json";
}

// Order of preference: the address in the context, then the environment variable, then the
// built-in one.
std::string style_url(const ToolContext& ctx) {
  return ctx.designer_style_url.empty() ? designer::default_style_url() : ctx.designer_style_url;
}

// A missing id and a malformed one get different errors: no design_id gives "design_id is
// required", while an empty string reaches the validation and gives "Invalid design_id: ". The
// tools that need an id start with this call, so no path is built from an unchecked one.
std::string required_design_id(const json::Value& args) {
  auto id = text_arg(args, "design_id");
  if (!id) throw ToolError("design_id is required");
  validate_design_id(*id);
  return std::move(*id);
}

// The design's folder beneath the project, no link on the way.
std::string design_folder(std::string_view id) { return ".corvanta/designs/" + std::string(id); }

// The design file's text, read in its folder opened beneath the project
// with no link on the way, or the failure as "Design not found: {error}".
std::string read_design_text(const fs::path& project, const std::string& id) {
  try {
    const std::optional<files::ProjectRoot> folder = agent::own_folder::open(project, design_folder(id));
    // An absent folder is reported by an empty optional and not by an exception. Throwing here
    // sends it through the handler below, so it reads like any other failed open.
    if (!folder) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
    return agent::own_folder::read_text(*folder, "design.json");
  } catch (const std::system_error& e) {
    // std::system_error derives from std::exception, so this handler has to come first. It uses
    // the message of the code alone, without the context that what() may add.
    throw ToolError(fmt::format("Design not found: {}", e.code().message()));
  } catch (const std::exception& e) {
    throw ToolError(fmt::format("Design not found: {}", e.what()));
  }
}

// The prefix lets each tool keep its own wording, for example "Invalid JSON: " followed by the
// parser's error.
json::Value parse_design(std::string_view content, std::string_view json_error) {
  auto parsed = json::parse(content);
  if (!parsed.ok()) throw ToolError(fmt::format("{}: {}", json_error, parsed.error().to_string()));
  return std::move(*parsed);
}

// Reads and parses the design; `json_error` is the prefix of a parse
// failure ("Invalid design JSON" or "Invalid JSON").
boost::asio::awaitable<json::Value> load_design(const ToolContext& ctx, const std::string& id,
                                                std::string_view json_error) {
  // The job runs on a pool thread, so it owns copies of the path and the id instead of reaching
  // into ctx. The parsing happens after the await, in the coroutine itself; json_error is a view
  // that must still be valid then, which holds for the literals passed by the callers.
  auto read = [project = ctx.project_root, id] { return read_design_text(project, id); };
  const std::string content = co_await runtime::spawn_blocking(std::move(read));
  co_return parse_design(content, json_error);
}

// Sets `name` of the document (which must be an object).
void set_member(json::Value& doc, std::string_view name, json::Value value) {
  // In update_design() this throws before anything is written, so a file that holds, say, a JSON
  // array is left as it was.
  if (!doc.is_object()) throw ToolError("Design document is not a JSON object");
  // Replaces the value in place when the name exists, choosing the last duplicate, which is the
  // one find_last reads back. Otherwise the member is appended below.
  if (json::Value* m = member(doc, name)) {
    *m = std::move(value);
    return;
  }
  doc.as_object().push_back({std::string(name), std::move(value)});
}

// Loads the design, changes it and saves it, all under the lock file of its
// folder, which every writer of the document takes (the desktop designer
// too): without it, a change saved by another writer between this load and
// this save would be written over. `failure` prefixes a write error.
template <class Change>
boost::asio::awaitable<void> update_design(const ToolContext& ctx, const std::string& id, std::string_view json_error,
                                           std::string_view failure, Change change) {
  // Load, change and save form one job, so the lock is taken and released within a single call on
  // one pool thread. The two prefixes arrive as views and are copied into strings, because the job
  // must not depend on the caller's storage. The change is moved in and must own whatever it
  // captures.
  auto update = [project = ctx.project_root, id, json_error = std::string(json_error), failure = std::string(failure),
                 change = std::move(change)] {
    // the lock file is taken in the design's folder as it was opened
    // beneath the project, never through a link on the way
    const std::optional<files::ProjectRoot> folder = [&] {
      // The surrounding lambda is called on the spot. It lets folder be const and still have its
      // exceptions turned into a ToolError; an empty optional is passed through and handled after
      // it.
      try {
        return agent::own_folder::open(project, design_folder(id));
      } catch (const std::exception& e) {
        throw ToolError(fmt::format("Design not found: {}", e.what()));
      }
    }();
    // Gives the same text as the missing-folder case in read_design_text(), so the model sees one
    // message for an unknown design.
    if (!folder) throw ToolError(fmt::format("Design not found: {}", std::strerror(ENOENT)));
    // Declared outside the try block so that the lock outlives it and is held until the job ends,
    // after the write. Being declared after folder, it is also released before the folder is
    // closed.
    std::optional<files::FileLock> held;
    try {
      // The lock is opened by path, and this path leads through the descriptor that is already
      // open. If the design's folder is renamed or replaced meanwhile, .lock is still made in the
      // folder that was opened.
      held.emplace(fs::path(fmt::format("/proc/self/fd/{}", folder->fd())) / ".lock");
    } catch (const std::system_error& e) {
      throw ToolError(fmt::format("Design not found: {}", e.code().message()));
    }
    // The document has to be read after the lock is held; a copy read earlier could already be out
    // of date when it is written back.
    json::Value doc = parse_design(read_design_text(project, id), json_error);
    // If the change throws, the write below is never reached and the lock is released as the
    // exception leaves.
    change(doc);
    try {
      agent::own_folder::make(project, design_folder(id)).write("design.json", pretty(doc));
    } catch (const std::system_error& e) {
      throw ToolError(fmt::format("{}: {}", failure, e.code().message()));
    } catch (const std::exception& e) {
      throw ToolError(fmt::format("{}: {}", failure, e.what()));
    }
  };
  co_await runtime::spawn_blocking(std::move(update));
}

// Falls back to "Design" when the document is not an object, has no name, or has a name that is
// not a string. An empty string is a string and is returned as it is.
std::string doc_name(const json::Value& doc) {
  const json::Value* n = doc.is_object() ? doc.find_last("name") : nullptr;
  return n && n->is_string() ? n->as_string() : "Design";
}

json::Value object(std::initializer_list<json::Member> members) { return json::Value(json::Object(members)); }

// Counts code points and not bytes, so a character is never cut in half: 60 characters of two
// bytes each give 120 bytes. A shorter text is returned whole.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t taken = 0; i < s.size() && taken < n; ++taken) text::next_code_point(s, i);
  return std::string(s.substr(0, i));
}

}  // namespace

// Makes a new design document, saves it and returns a summary instead of the document. The prompt
// supplies the name, its first 60 characters; the node tree comes from the template and the tokens
// from the defaults.
Awaitable designer_generate(const ToolContext& ctx, const json::Value& args) {
  const auto prompt = text_arg(args, "prompt");
  if (!prompt || prompt->empty()) throw ToolError("prompt is required");
  const std::string viewport = text_arg(args, "viewport").value_or("desktop");
  const auto template_name = text_arg(args, "template");
  const std::string id = crypto::new_uuid();
  // Taken once so that created_at and updated_at are identical in a new design; the later tools
  // move only updated_at.
  const std::string now = text::now_rfc3339(text::kPlusZero);
  const fs::path file = design_file(ctx, id);
  json::Value doc = object({{"id", id},
                            {"name", first_chars(*prompt, 60)},
                            {"viewport", viewport},
                            {"root", designer::template_tree(template_name.value_or(""))},
                            {"tokens", designer::default_design_tokens()},
                            {"created_at", now},
                            {"updated_at", now}});
  // The job reports failure as text, with an empty string for success, and the coroutine turns the
  // text into a ToolError. The document is serialised here in the capture, before the job is
  // handed over, so the pool thread only touches files.
  auto make = [project = ctx.project_root, id, text = pretty(doc)]() -> std::string {
    // An optional, so that it can be filled in the first try block and used in the second. Making
    // the folder and writing the file thereby get separate error prefixes.
    std::optional<files::ProjectRoot> folder;
    try {
      folder.emplace(agent::own_folder::make(project, design_folder(id)));
    } catch (const std::exception& e) {
      return fmt::format("Failed to create designs directory: {}", e.what());
    }
    try {
      folder->write("design.json", text);
    } catch (const std::system_error& e) {
      return fmt::format("Failed to save design: {}", e.code().message());
    }
    return {};
  };
  const std::string error = co_await runtime::spawn_blocking(std::move(make));
  if (!error.empty()) throw ToolError(error);
  // template_used is null when no template was given. The path is decoded with replacement because
  // a file name on Linux may hold bytes that are not UTF-8, which a JSON string cannot carry.
  co_return text_output(pretty(object({{"design_id", id},
                                       {"name", first_chars(*prompt, 60)},
                                       {"viewport", viewport},
                                       {"template_used", template_name ? json::Value(*template_name) : json::Value()},
                                       {"saved_to", text::utf8_lossy(file.string())}})));
}

// Answers from constant tables and needs neither the project nor a pool thread. The array sizes
// are written out: a row added without raising the size does not compile, while a size that is too
// large leaves rows of empty text.
Awaitable designer_get_component_library(const ToolContext&, const json::Value& args) {
  static constexpr std::array<std::array<std::string_view, 3>, 14> kComponents{{
      {"container", "layout", "Flex/grid layout wrapper"},
      {"navbar", "navigation", "Navigation bar with brand, links, CTA"},
      {"hero", "content", "Hero section with headline, subtext, CTAs"},
      {"feature_grid", "content", "Feature cards in a grid layout"},
      {"footer", "navigation", "Multi-column footer"},
      {"sidebar", "navigation", "Collapsible sidebar navigation"},
      {"card", "display", "Card container with shadow/border"},
      {"form", "form", "Form with configurable fields"},
      {"table", "display", "Data table with headers and rows"},
      {"modal", "display", "Dialog/modal overlay"},
      {"text", "content", "Text block with typography controls"},
      {"button", "form", "Button with variants"},
      {"image", "content", "Image with object-fit options"},
      {"input", "form", "Form input field"},
  }};
  static constexpr std::array<std::array<std::string_view, 2>, 8> kTemplates{{
      {"landing_page", "Hero + features grid + CTA + footer"},
      {"dashboard", "Sidebar + header + main content with cards"},
      {"form_page", "Header + form with inputs + submit button"},
      {"blog_layout", "Navbar + article + sidebar"},
      {"pricing_page", "Header + 3 pricing cards + FAQ"},
      {"settings_page", "Sidebar nav + form sections"},
      {"login_page", "Centered card with logo, inputs, buttons"},
      {"profile_page", "Header + avatar + info cards"},
  }};
  const auto category = text_arg(args, "category");
  json::Array components;
  for (const auto& [type, cat, description] : kComponents) {
    // The category must match exactly. "form" gives form, button and input; an unknown category
    // gives an empty list and no error. The templates are returned whatever the filter.
    if (category && *category != cat) continue;
    components.push_back(object({{"type", type}, {"category", cat}, {"description", description}}));
  }
  json::Array templates;
  for (const auto& [name, description] : kTemplates)
    templates.push_back(object({{"name", name}, {"description", description}}));
  co_return text_output(pretty(object({{"components", std::move(components)}, {"templates", std::move(templates)}})));
}

// The bot's refine stamps the design as touched and hands the feedback back;
// it does not rewrite the node tree: turning text into a new tree takes a
// model call, which the desktop designer's refine makes and this tool does
// not.
Awaitable designer_refine(const ToolContext& ctx, const json::Value& args) {
  const std::string id = required_design_id(args);
  const std::string feedback = text_arg(args, "feedback").value_or("");
  // The time is taken when the lambda is built, before any wait for the lock, so updated_at marks
  // the request and not the moment of the write.
  auto touch = [now = text::now_rfc3339(text::kPlusZero)](json::Value& doc) { set_member(doc, "updated_at", now); };
  co_await update_design(ctx, id, "Invalid design JSON", "Failed to save refined design", std::move(touch));
  co_return text_output(pretty(object({{"design_id", id}, {"feedback_applied", feedback}, {"updated", true}})));
}

// Reads the design and returns it in one of four shapes. Both args and ctx are references that are
// used again after the first co_await, so the caller must keep them alive until the awaitable has
// finished.
Awaitable designer_export(const ToolContext& ctx, const json::Value& args) {
  const std::string id = required_design_id(args);
  const json::Value doc = co_await load_design(ctx, id, "Invalid design JSON");
  // A missing format means "json". An unknown one ends in the last branch below and is answered as
  // "json" as well.
  const std::string format = text_arg(args, "format").value_or("json");
  const std::string name = doc_name(doc);
  json::Value out;
  if (format == "html") {
    // The name and the script address are escaped because they land in the title and inside a
    // quoted attribute, where '<' or a quote would break the page.
    const std::string page = fmt::format(
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"UTF-8\">\n"
        "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
        "  <title>{}</title>\n  <script src=\"{}\"></script>\n</head>\n<body class=\"min-h-screen\">\n"
        "  <div class=\"flex flex-col min-h-screen\">\n    <!-- Generated by Corvanta Designer -->\n  </div>\n"
        "</body>\n</html>",
        text::markup_escaped(name), text::markup_escaped(style_url(ctx)));
    out = object({{"files", json::Array{object({{"content", page}, {"path", "index.html"}})}}, {"format", "html"}});
  } else if (format == "react") {
    // One name serves for the exported function and for the file, so a design called "pricing
    // page" gives PricingPage in PricingPage.tsx.
    const std::string component = designer::react_component_name(name);
    const std::string source = fmt::format(
        "import React from 'react';\n\nexport function {}() {{\n  return (\n"
        "    <div className=\"flex flex-col min-h-screen\">\n"
        "      {{/* Generated from Corvanta Designer \xe2\x80\x94 design_id: {} */}}\n    </div>\n  );\n}}\n",
        component, id);
    out = object(
        {{"files", json::Array{object({{"content", source}, {"path", component + ".tsx"}})}}, {"format", "react"}});
  } else if (format == "tokens") {
    // A design without tokens is answered with null and not with an error; the defaults are not
    // filled in.
    const json::Value* tokens = doc.is_object() ? doc.find_last("tokens") : nullptr;
    out = object({{"format", "tokens"}, {"tokens", tokens ? *tokens : json::Value()}});
  } else {
    out = object({{"document", doc}, {"format", "json"}});
  }
  co_return text_output(pretty(out));
}

Awaitable designer_get_tokens(const ToolContext& ctx, const json::Value& args) {
  const auto id = text_arg(args, "design_id");
  // Only a missing id selects the project defaults, without touching a file. An empty string
  // counts as given and is refused by the validation on the next line.
  if (!id) co_return text_output(pretty(designer::default_design_tokens()));
  validate_design_id(*id);
  const json::Value doc = co_await load_design(ctx, *id, "Invalid JSON");
  const json::Value* tokens = doc.is_object() ? doc.find_last("tokens") : nullptr;
  co_return text_output(pretty(tokens ? *tokens : json::Value()));
}

Awaitable designer_set_tokens(const ToolContext& ctx, const json::Value& args) {
  const std::string id = required_design_id(args);
  // replaced whole: a partial object is not merged into the old tokens
  auto replace = [tokens = any_arg(args, "tokens"), now = text::now_rfc3339(text::kPlusZero)](json::Value& doc) {
    // Both members are set on the same document under one lock, so new tokens are never saved with
    // an old updated_at.
    set_member(doc, "tokens", tokens);
    set_member(doc, "updated_at", now);
  };
  co_await update_design(ctx, id, "Invalid JSON", "Failed to save tokens", std::move(replace));
  co_return text_output(compact(object({{"design_id", id}, {"updated", true}})));
}

Awaitable designer_apply_style_guide(const ToolContext& ctx, const json::Value& args) {
  const std::string id = required_design_id(args);
  // Without a guide name the design gets "minimal", which is the plain default set.
  const std::string guide = text_arg(args, "guide_name").value_or("minimal");
  // The guide yields a full token set that takes the place of the old one, so earlier changes made
  // with designer_set_tokens are lost. The set is built before the lock is taken, which keeps the
  // locked part short.
  auto apply = [tokens = designer::style_guide_tokens(guide),
                now = text::now_rfc3339(text::kPlusZero)](json::Value& doc) {
    set_member(doc, "tokens", tokens);
    set_member(doc, "updated_at", now);
  };
  co_await update_design(ctx, id, "Invalid JSON", "Failed to save", std::move(apply));
  co_return text_output(compact(object({{"applied", guide}, {"design_id", id}})));
}

// No picture is taken: the answer is an HTML page and the width to show it at, for the receiver to
// render.
Awaitable designer_screenshot(const ToolContext& ctx, const json::Value& args) {
  const std::string id = required_design_id(args);
  const json::Value doc = co_await load_design(ctx, id, "Invalid JSON");
  const json::Value* doc_viewport = doc.is_object() ? doc.find_last("viewport") : nullptr;
  // The viewport argument wins, then the one stored in the design if it is a string, then
  // "desktop".
  const std::string viewport =
      text_arg(args, "viewport")
          .value_or(doc_viewport && doc_viewport->is_string() ? doc_viewport->as_string() : std::string("desktop"));
  // Every name other than "tablet" and "mobile" gets the desktop width, so an unknown viewport is
  // shown at 1440 pixels while its name is still echoed in the answer.
  const int width = viewport == "tablet" ? 768 : viewport == "mobile" ? 375 : 1440;
  // The placeholders are numbered because the width is used twice, in the viewport tag and in the
  // body's style; fmt does not allow numbered and plain ones in the same string. The id goes into
  // an HTML comment as it is, since a valid id has no '>' to end it.
  const std::string html = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"UTF-8\">\n"
      "  <meta name=\"viewport\" content=\"width={0}, initial-scale=1.0\">\n"
      "  <title>{1}</title>\n  <script src=\"{2}\"></script>\n</head>\n"
      "<body style=\"width: {0}px\" class=\"min-h-screen bg-white\">\n"
      "  <!-- Preview of design: {3} -->\n  <div class=\"flex flex-col min-h-screen\"></div>\n</body>\n</html>",
      width, text::markup_escaped(doc_name(doc)), text::markup_escaped(style_url(ctx)), id);
  co_return text_output(pretty(object({{"design_id", id}, {"html", html}, {"viewport", viewport}, {"width", width}})));
}

// Lists what can be read and passes over the rest: one broken design does not hide the others, and
// the model gets no error for it. The whole walk is a single pool job, as it opens one file per
// design.
Awaitable designer_list_designs(const ToolContext& ctx, const json::Value&) {
  auto list = [root = ctx.project_root]() {
    json::Array designs;
    // the designs' folder and every design opened beneath the project with
    // no link on the way: a design folder that is a link (out of the
    // project, say) is not read
    std::vector<files::BeneathEntry> entries;
    try {
      const std::optional<files::ProjectRoot> folder = agent::own_folder::open(root, ".corvanta/designs");
      // A project that has never had a design has no such folder; that gives an empty list with
      // total 0.
      if (!folder) return designs;
      entries = agent::own_folder::entries(*folder);
    } catch (const std::exception&) {
      return designs;
    }
    for (const files::BeneathEntry& entry : entries) {
      if (!entry.is_directory || entry.is_link) continue;
      std::string content;
      try {
        const std::optional<files::ProjectRoot> design =
            agent::own_folder::open(root, ".corvanta/designs/" + entry.name);
        // The folder may have disappeared since the entries were read, so each one is opened again
        // by name and skipped if it is gone.
        if (!design) continue;
        content = agent::own_folder::read_text(*design, "design.json");
      } catch (const std::exception&) {
        continue;
      }
      auto doc = json::parse(content);
      if (!doc.ok()) continue;
      json::Object summary;
      // The summary has the same five keys for each design, with null for those the document
      // lacks, so a reader need not test for their presence. The tree and the tokens are left out
      // to keep the list short.
      for (std::string_view key : {"created_at", "id", "name", "updated_at", "viewport"}) {
        const json::Value* v = doc->is_object() ? doc->find_last(key) : nullptr;
        summary.push_back({std::string(key), v ? *v : json::Value()});
      }
      designs.push_back(json::Value(std::move(summary)));
    }
    return designs;
  };
  json::Array designs = co_await runtime::spawn_blocking(std::move(list));
  // Counted before the array is moved into the answer on the next line, after which its size could
  // no longer be relied on. Designs that were skipped are not part of the total.
  const std::size_t total = designs.size();
  co_return text_output(pretty(object({{"designs", std::move(designs)}, {"total", total}})));
}

}  // namespace arms
}  // namespace corvanta::sidekick::tools
