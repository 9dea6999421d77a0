// reviewer_chat_ask: one question about one stored finding, answered by
// Anthropic's Messages API.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "corvanta/agent/executors/executor.h"
#include "corvanta/database/state_database.h"
#include "corvanta/http/client.h"
#include "corvanta/http/status.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/sqlite/sqlite.h"
#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"
#include "reviewer/findings/findings_commands.h"
#include "reviewer/findings/findings_internal.h"

namespace corvanta::desktop::reviewer::findings {
namespace {

auto& logger() { return log::logger("corvanta_desktop::reviewer::findings"); }

// Counted in code points, not bytes: 2000 two-byte letters take 4000 bytes and still pass, while
// 2001 ASCII letters are refused.
constexpr std::size_t kQuestionLimit = 2000;
// An answer of 1024 tokens is a few kilobytes; anything far beyond is no
// answer of this request.
constexpr std::size_t kAnswerBytesLimit = 4 * 1024 * 1024;

// The columns of one finding, copied out as plain values so that nothing refers to the statement
// once the transaction is over. All but id go into the prompt; id only goes to the log.
struct ChatFinding {
  std::string id, file_path;
  std::int64_t line_start = 0, line_end = 0;
  std::string severity, title, body_md;
};

// The row leaves the callback through `found`. An id without a row leaves it unset, which becomes
// not_found instead of a prompt built from empty fields.
ChatFinding load_chat_finding(database::StateDatabase& db, const std::string& finding_id) {
  std::optional<ChatFinding> found;
  in_transaction(db, [&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "SELECT id, file_path, line_start, line_end, severity, title, body_md\n"
                        "               FROM reviewer_findings WHERE id = ?1");
    q.bind(1, finding_id);
    if (q.executeStep())
      found = ChatFinding{sqlite::text(q, 0), sqlite::text(q, 1), sqlite::int64(q, 2), sqlite::int64(q, 3),
                          sqlite::text(q, 4), sqlite::text(q, 5), sqlite::text(q, 6)};
  });
  if (!found) throw FindingsCommandError::not_found(finding_id);
  return std::move(*found);
}

}  // namespace

std::string chat_ask(const ChatAskArgs& args) {
  return guarded([&]() -> std::string {
    // The argument checks come before the database is opened, so a refused call touches neither
    // the file nor the network.
    if (args.finding_id.empty()) throw FindingsCommandError::empty_parameter("finding_id");
    if (args.question.empty()) throw FindingsCommandError::validation("question must not be empty");
    if (text::code_point_count(args.question) > kQuestionLimit)
      throw FindingsCommandError::validation(fmt::format("question exceeds {} character limit", kQuestionLimit));
    // The temporary shared_ptr ends with this statement, so this command keeps no reference of its
    // own to the database during the LLM request, which may take up to chat_time_limit().
    ChatFinding f = load_chat_finding(*open_state_db(), args.finding_id);

    const std::string prompt = fmt::format(
        "## Finding\n**File:** {} (lines {}\u2013{})\n**Severity:** {}\n**Title:** {}\n\n{}\n\n---\n"
        "## User question\n{}",
        f.file_path, f.line_start, f.line_end, f.severity, f.title, f.body_md, args.question);
    logger().info("reviewer_chat_ask: calling LLM finding_id={}", f.id);

    const std::optional<std::string> key = text::utf8_env("ANTHROPIC_API_KEY");
    // A variable that is set but empty counts as absent; otherwise the request would go out with
    // an empty x-api-key header.
    if (!key || key->empty()) {
      logger().warn("ANTHROPIC_API_KEY not set \u2014 reviewer_chat_ask will fail");
      throw FindingsCommandError::llm("ANTHROPIC_API_KEY not configured \u2014 set it in Corvanta settings");
    }

    std::string body;
    json::Writer w(body);
    // The writer appends to `body`, so every object and array opened here has to be closed before
    // the string is moved into the request below.
    w.begin_object().field("model", "claude-haiku-4-5").field("max_tokens", 1024).key("messages").begin_array();
    w.begin_object().field("role", "user").field("content", prompt).end_object().end_array().end_object();

    http::Settings settings;
    settings.max_body_bytes = kAnswerBytesLimit;
    const http::Client client(settings);
    http::Response response;
    // Only http::Error becomes an LLM error here. Other exceptions travel on to guarded, which
    // reports them as Internal.
    try {
      auto request = client.post(agent::executors::base_url_setting("ANTHROPIC_BASE_URL", "https://api.anthropic.com") +
                                 "/v1/messages");
      request.header("x-api-key", *key).header("anthropic-version", "2023-06-01").json(std::move(body));
      request.timeout(std::chrono::duration_cast<std::chrono::milliseconds>(chat_time_limit()));
      response = request.send();
    } catch (const http::Error& e) {
      throw FindingsCommandError::llm(e.what());
    }
    // The status is checked before parsing, so an error reply such as a 429 is reported with its
    // status and text and is not searched for an answer.
    if (response.status < 200 || response.status > 299)
      throw FindingsCommandError::llm(
          fmt::format("HTTP {}: {}", http::status_text(response.status), text::cut_outside_text(response.body)));

    auto answer = json::parse(response.body);
    if (!answer) throw FindingsCommandError::llm(answer.error().to_string());
    // Valid JSON of another shape is no failure: presence and type are checked at each level, and
    // the placeholder stays when one does not fit. {"content":[{"text":"Yes"}]} gives "Yes",
    // {"content":[]} keeps "(no response)". Blocks after the first are not read.
    std::string text = "(no response)";
    if (answer->is_object()) {
      const json::Value* content = answer->find("content");
      if (content != nullptr && content->is_array() && !content->as_array().empty() &&
          content->as_array().front().is_object()) {
        const json::Value* t = content->as_array().front().find("text");
        if (t != nullptr && t->is_string()) text = t->as_string();
      }
    }
    std::string out;
    json::Writer o(out);
    o.begin_object().field("answer", text).end_object();
    return out;
  });
}

}  // namespace corvanta::desktop::reviewer::findings
