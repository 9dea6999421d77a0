// The tunables of the sidekick tools, read where a bot session fills its
// tool context.

#include <charconv>

#include "corvanta/database/state_database.h"
#include "corvanta/sidekick/tools/designer.h"
#include "corvanta/sidekick/tools/tools.h"
#include "corvanta/text/utf8.h"

namespace corvanta::sidekick::tools {

namespace {

std::optional<std::string> setting(database::StateDatabase& db, std::string_view key) {
  try {
    return db.get_setting(key);
  } catch (const std::exception&) {
    // an unreadable row keeps the default, as a missing one does
    return std::nullopt;
  }
}

}  // namespace

void apply_tool_settings(ToolContext& context, database::StateDatabase& db) {
  if (auto email = setting(db, "sidekick_commit_email")) {
    const std::string_view trimmed = text::trim_unicode_whitespace(*email);
    if (!trimmed.empty()) context.commit_email = std::string(trimmed);
  }
  if (auto limit = setting(db, "git_time_limit_secs")) {
    const std::string_view v = text::trim_unicode_whitespace(*limit);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && end == v.data() + v.size() && n > 0) context.search_time_limit = std::chrono::seconds(n);
  }
  context.designer_style_url = designer::default_style_url();
}

}  // namespace corvanta::sidekick::tools
