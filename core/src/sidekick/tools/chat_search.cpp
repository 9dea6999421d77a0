// search_chat_history: the project's past chat messages, through the state
// database's full-text search.

#include <algorithm>

#include <fmt/format.h>

#include "corvanta/database/state_database.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/text/utf8.h"
#include "sidekick/tools/tool_arms.h"

namespace corvanta::sidekick::tools::arms {

Awaitable search_chat_history(const ToolContext& ctx, const json::Value& args) {
  const std::string query = required_text_arg(args, "query");
  // Trimming serves only this test; the search gets the query as it was typed.
  if (text::trim_unicode_whitespace(query).empty()) throw ToolError("Query must not be empty");
  // Defaults to 20 and stops at 100. The cap is applied in 64 bits before narrowing, so 4294967297
  // becomes 100 instead of wrapping to 1.
  const auto limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(count_arg(args, "limit").value_or(20), 100));
  if (!ctx.database) throw ToolError("Database not available for cross-session search");
  // The closure holds its own copies, so it does not depend on ctx or args while it runs
  // elsewhere.
  auto search = [db = ctx.database, query, project = ctx.project_root.string(),
                 limit]() -> std::pair<std::vector<database::ChatSearchResult>, std::string> {
    try {
      return {db->search_chat_messages(query, project, limit), {}};
    } catch (const std::exception& e) {
      // A failure travels back as text in the second member; an empty string there stands for
      // success.
      return {{}, e.what()};
    }
  };
  // The coroutine waits here while the blocking database call runs, and the error is checked
  // before the results.
  auto [results, error] = co_await runtime::spawn_blocking(std::move(search));
  if (!error.empty()) throw ToolError(fmt::format("Search failed: {}", error));
  if (results.empty()) co_return text_output(fmt::format("No results found for: {}", query));
  std::string out = fmt::format("Found {} results for '{}':\n\n", results.size(), query);
  for (const auto& r : results)
    out += fmt::format("--- Session: {} | {} | {} ---\n{}\n\n", r.session_title, r.sender, r.created_at, r.snippet);
  co_return text_output(std::move(out));
}

}  // namespace corvanta::sidekick::tools::arms
