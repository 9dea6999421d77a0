// The project advisor: the facts of a project, the question built from
// them, and the completion call to Anthropic, OpenAI or Gemini.

#include "costs/advisor.h"

#include <sys/stat.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "corvanta/git_runner/git_runner.h"
#include "corvanta/git_runner/repository_place.h"
#include "corvanta/agent/executors/executor.h"
#include "corvanta/files/beneath.h"
#include "corvanta/files/files.h"
#include "corvanta/files/walk.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/http/client.h"
#include "corvanta/http/url_encoding.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/process/command.h"
#include "corvanta/text/utf8.h"
#include "corvanta/http/status.h"

namespace corvanta::daemon::costs {
namespace fs = std::filesystem;

namespace {

// Gathers facts about a project folder, turns them into a prompt that asks for exactly six
// suggestions as a JSON array, and sends a prompt to one of three model providers.
// collect_project_facts fills one ProjectFacts in place, first by walking the folders, then from
// package.json, Cargo.toml and the git log; an unreadable source leaves its facts unset and the
// others still run. build_advisor_prompt only formats those facts, so it touches neither disk nor
// network. call_advisor_provider returns the model's text as received or an error text, and
// clean_advisor_reply is a separate step that strips code fences.
constexpr std::string_view kPromptTemplate =
    R"PROMPT(You are a senior software architect analysing a codebase to generate actionable improvement suggestions.

## Project Facts
- Path: {}
- Stack: {}
- Total source files: {}
- File types: {}
- Test files: {} ({}% of total)
- TODO/FIXME/HACK count: {}
- Large files (>500 lines): {}

## Recent Git History (last 10 commits)
{}

## Instructions
Based on the above facts, generate exactly 6 concrete, project-specific suggestions.
DO NOT return generic suggestions — anchor each one in the actual data above.

Each suggestion must belong to one of these categories: feature, quality, architecture, growth, security.
Impact must be: high, medium, or low.
Effort must be: low, medium, or high.
Affected files should reference real file types or paths from this codebase.

Respond ONLY with a JSON array (no markdown fences, no explanation before or after):

[
  {{
    "id": "sug-<category>-<n>",
    "title": "Short action-oriented title",
    "description": "2-3 sentences explaining what to do and why it matters for THIS project.",
    "rationale": "One sentence grounding this suggestion in the project facts above.",
    "category": "feature|quality|architecture|growth|security",
    "impact": "high|medium|low",
    "effort": "low|medium|high",
    "affected_files": ["list", "of", "relevant", "file types or paths"]
  }}
])PROMPT";

// Compared with a folder's exact name at any depth, so "web/dist" is passed over like "dist",
// while "Build" is walked. A plain file with one of these names is still counted.
constexpr std::string_view kSkippedFolders[] = {".git", "dist", ".next", "build", "target", "node_modules"};

// Uses the root locale so that the result does not depend on the machine's language: under Turkish
// rules "INI" would get a dotless i and become a different extension key.
std::string to_lower_unicode(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Counts matches that do not overlap, because each search resumes after the whole needle. The
// needle must not be empty: the position would then never advance and the loop would not end.
std::uint64_t count_of(std::string_view text, std::string_view needle) {
  std::uint64_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// One walk of the project's folders, beneath its root: links that stay
// inside are followed (each folder once), one that leads out is not, and
// every file is read beneath the root.
struct Walk {
  // Written to directly during the walk, so facts gathered before a failure are kept.
  ProjectFacts& facts;
  const files::ProjectRoot& root;
};

// Counts the file before trying to open it, so a file that is unreadable, too large or not UTF-8
// still adds to the totals and the extension counts; only its markers and line count are lost.
// `rel` is the path used for opening, while `name` has already been made valid UTF-8 and serves
// only for the name checks.
void scan_file(Walk& walk, const std::string& rel, const std::string& name) {
  ProjectFacts& facts = walk.facts;
  ++facts.source_file_count;
  const std::size_t dot = name.rfind('.');
  // A leading dot does not start an extension: ".gitignore" gets none. "app.test.ts" counts under
  // "ts", and its stem "app.test" makes it a test file. Names without an extension are not checked
  // for being tests.
  if (dot != std::string::npos && dot != 0) {
    ++facts.extension_counts[to_lower_unicode(std::string_view(name).substr(dot + 1))];
    const std::string_view stem = std::string_view(name).substr(0, dot);
    if (stem.find("test") != std::string_view::npos || stem.find("spec") != std::string_view::npos) {
      ++facts.test_file_count;
    }
  }
  std::string text;
  try {
    const files::OpenedFile file = walk.root.open_regular(rel);
    // The size comes from the file already opened, so an oversized one is turned away before any
    // of its content is read.
    if (static_cast<std::uintmax_t>(file.status.st_size) > kMaxFactsFileBytes) return;
    text = files::read_opened(file, rel, kMaxFactsFileBytes);
  } catch (const std::exception&) {
    return;
  }
  if (!text::is_valid_utf8(text)) return;
  // every file read counts its markers, whatever the walk order: only the
  // list of large files stops at five
  facts.marker_count += count_of(text, "TODO") + count_of(text, "FIXME") + count_of(text, "HACK");
  if (facts.large_files.size() >= kMaxLargeFiles) return;
  // A last line without a newline counts too: "a\nb" and "a\nb\n" both have 2 lines. A file of
  // exactly 500 lines is not listed, one of 501 is.
  std::uint64_t lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++lines;
  if (lines > 500) {
    std::string shown = "/" + text::utf8_lossy(rel);
    facts.large_files.push_back(fmt::format("{} ({} lines)", shown, lines));
  }
}

void scan_folder(Walk& walk) {
  files::WalkOptions options;
  options.follow_inside_links = true;
  files::walk_beneath(walk.root, "", options, [&](const files::WalkItem& item) {
    const std::string name = text::utf8_lossy(item.name);
    if (item.is_directory) {
      const bool skipped =
          std::find(std::begin(kSkippedFolders), std::end(kSkippedFolders), name) != std::end(kSkippedFolders);
      return skipped ? files::WalkStep::skip : files::WalkStep::go_on;
    }
    // Items that are neither a folder nor a file are passed over without being counted.
    if (item.is_file) scan_file(walk, item.relative, name);
    return files::WalkStep::go_on;
  });
}

// A missing or malformed package.json leaves the npm facts as they were. The name and the
// dependency count are read independently, but the prompt mentions the count only when there is a
// name.
void read_npm_manifest(ProjectFacts& facts) {
  std::string text;
  try {
    text = text::read_utf8_file(fs::path(facts.project_path) / "package.json");
  } catch (const std::exception&) {
    return;
  }
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return;
  // If the member occurs twice the last one wins, as with JSON.parse in JavaScript.
  if (const json::Value* name = doc->find_last("name"); name != nullptr && name->is_string()) {
    facts.npm_package_name = name->as_string();
  }
  for (std::string_view member : {"dependencies", "devDependencies"}) {
    if (const json::Value* deps = doc->find_last(member); deps != nullptr && deps->is_object()) {
      // Adds up both sections: 12 dependencies and 30 devDependencies add 42. A package listed in
      // both counts twice.
      facts.npm_dependency_count += deps->as_object().size();
    }
  }
}

// Strips Unicode white space, not only ASCII.
std::string_view trim_ascii(std::string_view s) { return text::trim_unicode_whitespace(s); }

// Reads line by line without a TOML parser and stops at the first line that starts with "name" and
// has an equals sign; section headers are not considered. The line `name = "core"` gives `core`.
void read_cargo_manifest(ProjectFacts& facts) {
  std::string text;
  try {
    text = text::read_utf8_file(fs::path(facts.project_path) / "Cargo.toml");
  } catch (const std::exception&) {
    return;
  }
  std::string_view rest = text;
  while (!rest.empty() && !facts.cargo_package_name) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // `rest` must become empty after the last line, since that is what ends the loop when no name
    // is found.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_ascii(line);
    if (!line.starts_with("name")) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view piece = line.substr(eq + 1);
    piece = piece.substr(0, piece.find('='));
    piece = trim_ascii(piece);
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    facts.cargo_package_name = std::string(piece);
  }
}

// Every failure here, including a refusal, an error exit or a timeout, leaves commit_log empty,
// which build_advisor_prompt words as "not a git repository".
void read_commit_log(ProjectFacts& facts) {
  // an analysis runs apart from the request that asked for it: a folder
  // whose repository leads to another one gives no history
  // (opened for the project's folder: held to it)
  git_runner::RunOptions options;
  // a repository on a stalled network mount must not hold the analysis
  options.time_limit = std::chrono::seconds(10);
  try {
    const auto repo = git_runner::Repository::open(facts.project_path);
    if (repo->read_refusal()) return;
    // The ten commits match the "last 10 commits" heading in the prompt template; change both
    // together.
    const process::Result r = repo->git({"log", "--oneline", "-10"}, options);
    // Output of a run that timed out is dropped rather than shown as a shortened history.
    if (r.status.success() && !r.timed_out)
      facts.commit_log = std::string(text::trim_unicode_whitespace(text::utf8_lossy(r.out)));
  } catch (const std::exception&) {
  }
}

}  // namespace

// Only system errors of the walk are absorbed; another kind of exception from it reaches the
// caller. The manifests and the log are read even when the walk failed.
ProjectFacts collect_project_facts(const std::string& project_path) {
  ProjectFacts facts;
  facts.project_path = project_path;
  try {
    const files::ProjectRoot root{fs::path(project_path)};
    Walk walk{facts, root};
    scan_folder(walk);
  } catch (const std::system_error&) {
    // a folder that cannot be opened or listed has no files to count
  }
  read_npm_manifest(facts);
  read_cargo_manifest(facts);
  read_commit_log(facts);
  return facts;
}

std::string build_advisor_prompt(const ProjectFacts& f) {
  std::string stack;
  if (f.npm_package_name && f.cargo_package_name) {
    stack = fmt::format("Hybrid stack: npm package '{}' ({} deps) + Cargo workspace '{}'", *f.npm_package_name,
                        f.npm_dependency_count, *f.cargo_package_name);
  } else if (f.npm_package_name) {
    stack = fmt::format("Node.js project '{}' ({} npm deps)", *f.npm_package_name, f.npm_dependency_count);
  } else if (f.cargo_package_name) {
    stack = fmt::format("Rust project '{}'", *f.cargo_package_name);
  } else {
    stack = "Unknown stack";
  }
  std::vector<std::pair<std::string, std::uint64_t>> kinds(f.extension_counts.begin(), f.extension_counts.end());
  // Most frequent first; equal counts keep the order in which extension_counts yields them. Counts
  // of css 2, rs 9 and ts 9, met in that order, give "rs: 9, ts: 9, css: 2". Only the first eight
  // are shown.
  std::stable_sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string types;
  for (std::size_t i = 0; i < kinds.size() && i < 8; ++i) {
    if (i) types += ", ";
    types += fmt::format("{}: {}", kinds[i].first, kinds[i].second);
  }
  // A whole percentage, with halves rounded up: 3 test files of 8 are 37.5 and show as 38. Without
  // the zero check an empty project would divide 0 by 0, and converting the resulting NaN to an
  // integer is undefined.
  const std::uint64_t share =
      f.source_file_count == 0
          ? 0
          : static_cast<std::uint64_t>(
                std::round(static_cast<double>(f.test_file_count) / static_cast<double>(f.source_file_count) * 100.0));
  std::string large;
  for (std::size_t i = 0; i < f.large_files.size(); ++i) {
    if (i) large += ", ";
    large += f.large_files[i];
  }
  if (large.empty()) large = "none";
  const std::string history = f.commit_log.empty() ? "not a git repository" : f.commit_log;
  // The nine arguments must follow the order of the template's placeholders. With fmt::runtime a
  // mismatch is not caught at compile time: too few arguments throw when the prompt is built.
  // Literal braces in the template are doubled for the same formatter, while braces inside the
  // inserted values are copied unchanged.
  return fmt::format(fmt::runtime(kPromptTemplate), f.project_path, stack, f.source_file_count, types,
                     f.test_file_count, share, f.marker_count, large, history);
}

std::string clean_advisor_reply(std::string_view reply) {
  // Trimmed first so that the fences sit at the very ends, where the loops look. The "```json"
  // form has to go before the bare one, or the word "json" would stay behind. "```json\n[1]\n```"
  // becomes "\n[1]\n" and, after the last trim, "[1]".
  std::string_view s = text::trim_unicode_whitespace(reply);
  while (s.starts_with("```json")) s.remove_prefix(7);
  while (s.starts_with("```")) s.remove_prefix(3);
  while (s.ends_with("```")) s.remove_suffix(3);
  return std::string(text::trim_unicode_whitespace(s));
}

namespace {

// What the error texts may say of a failed exchange: never the key, nor
// (for Gemini) the address that carries it.
std::string scrubbed(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // An empty secret would match at every position and fill the text with markers.
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "[redacted]");
      // Steps over the 10 characters of "[redacted]". Otherwise a short secret that occurs inside
      // the marker itself, such as "red", would be found again and again without end.
      at += 10;
    }
  }
  return text;
}

// Follows member names and array steps down from `v`, giving null when a member is absent or an
// array step meets a non-array or an empty array. An array step takes the first element whatever
// its number. For {"content":[{"text":"hi"}]} the steps "content", 0, "text" lead to "hi". The
// result points into `v`, which must outlive it.
const json::Value* path_of(const json::Value& v, std::initializer_list<std::variant<std::string_view, int>> steps) {
  const json::Value* at = &v;
  for (const auto& step : steps) {
    if (std::holds_alternative<int>(step)) {
      if (!at->is_array() || at->as_array().empty()) return nullptr;
      at = &at->as_array().front();
    } else {
      at = at->find_last(std::get<std::string_view>(step));
      if (at == nullptr) return nullptr;
    }
  }
  return at;
}

}  // namespace

// Failures of the exchange come back as a message with no reply text, not as an exception from the
// send. The provider type must match exactly, and an unknown one returns before anything is sent.
// Each branch sets the name, address, credentials and body; the sending and the status check are
// shared.
AdvisorReply call_advisor_provider(const AdvisorProvider& provider, const std::string& prompt) {
  http::Settings settings;
  settings.timeouts.total = std::chrono::seconds(90);
  const http::Client client(settings);
  // Used in the error texts and also, after the call, to choose where the reply text sits in the
  // response.
  std::string name;
  http::Request request;
  std::vector<std::string> secrets{provider.api_key};
  // Shared by Anthropic and OpenAI, which both take a list of role and content; the Gemini branch
  // builds its own contents and parts.
  const json::Value messages(json::Array{json::Value(json::Object{{"content", json::Value(prompt)}, {"role", "user"}})});
  std::string body;
  if (provider.provider_type == "anthropic") {
    name = "Anthropic";
    request = client.post(agent::executors::base_url_setting("ANTHROPIC_BASE_URL", "https://api.anthropic.com") +
                          "/v1/messages");
    request.header("x-api-key", provider.api_key).header("anthropic-version", "2023-06-01");
    json::Writer(body).any(
        json::Value(json::Object{{"max_tokens", 2048}, {"messages", messages}, {"model", json::Value(provider.model)}}));
  } else if (provider.provider_type == "openai") {
    name = "OpenAI";
    request = client.post(agent::executors::base_url_setting("OPENAI_BASE_URL", "https://api.openai.com") +
                          "/v1/chat/completions");
    request.header("authorization", "Bearer " + provider.api_key);
    json::Writer(body).any(
        json::Value(json::Object{{"max_tokens", 2048}, {"messages", messages}, {"model", json::Value(provider.model)}}));
  } else if (provider.provider_type == "gemini") {
    name = "Gemini";
    // the model is one path segment and the key one query value, whatever
    // they hold
    const std::string url =
        agent::executors::base_url_setting("GEMINI_BASE_URL", "https://generativelanguage.googleapis.com") +
        "/v1beta/models/" + http::path_segment(provider.model) +
        ":generateContent?key=" + http::query_value(provider.api_key);
    // The address holds the key in its encoded form, which differs from the raw key when that has
    // reserved characters, so an error text quoting the address would not match the raw key alone.
    secrets.push_back(http::query_value(provider.api_key));
    secrets.push_back(url);
    request = client.post(url);
    json::Writer(body).any(json::Value(json::Object{
        {"contents",
         json::Value(json::Array{json::Value(json::Object{
             {"parts", json::Value(json::Array{json::Value(json::Object{{"text", json::Value(prompt)}})})}})})},
        {"generationConfig", json::Value(json::Object{{"maxOutputTokens", 2048}})}}));
  } else {
    return {std::nullopt, fmt::format("Unsupported provider type for advisor: {}", provider.provider_type)};
  }
  request.json(std::move(body));

  http::Response response;
  try {
    response = request.send();
  } catch (const std::exception& e) {
    return {std::nullopt, scrubbed(fmt::format("{} API request failed: {}", name, e.what()), secrets)};
  }
  // Anything outside 200 to 299 is a failure. The start of the body goes into the message because
  // providers usually explain the refusal there.
  if (response.status < 200 || response.status > 299) {
    const std::string text = text::utf8_lossy(response.body);
    return {std::nullopt, scrubbed(fmt::format("{} API returned {}: {}", name, http::status_text(response.status),
                                               text::utf8_prefix(text, 300)),
                                   secrets)};
  }
  auto parsed = json::parse(response.body);
  if (!parsed) {
    return {std::nullopt, fmt::format("Failed to parse {} response: {}", name, parsed.error().to_string())};
  }
  // Will point into `parsed`, so the text is copied out before that goes out of scope.
  const json::Value* reply = nullptr;
  std::string_view missing;
  if (name == "Anthropic") {
    reply = path_of(*parsed, {"content", 0, "text"});
    missing = "No text content in Anthropic response";
  } else if (name == "OpenAI") {
    reply = path_of(*parsed, {"choices", 0, "message", "content"});
    missing = "No content in OpenAI response";
  } else {
    reply = path_of(*parsed, {"candidates", 0, "content", "parts", 0, "text"});
    missing = "No text content in Gemini response";
  }
  // A value of another type counts as missing too, for example a null content from OpenAI. An
  // empty string is accepted as a reply.
  if (reply == nullptr || !reply->is_string()) return {std::nullopt, std::string(missing)};
  return {reply->as_string(), {}};
}

}  // namespace corvanta::daemon::costs
