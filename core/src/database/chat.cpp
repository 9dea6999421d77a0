// Chat sessions and messages of the state database, and the chat search.

#include <unicode/uchar.h>

#include <fmt/format.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "database/handle.h"
#include "corvanta/database/state_database.h"
#include "corvanta/redaction/secret_values.h"
#include "corvanta/text/utf8.h"

namespace corvanta::database {

namespace {

// Length of the UTF-8 sequence that starts with `lead`; a byte that starts
// none counts as one character of its own.
std::size_t sequence_length(unsigned char lead) {
  // A continuation byte, 0x80 to 0xBF, also counts as one, so a walk over malformed text still
  // moves on at every step and ends.
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return lead < 0xF8 ? 4 : 1;
}

// The byte offsets at which the characters of `text` start, and its size.
std::vector<std::size_t> character_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  // A sequence cut off at the end of the text can carry `i` past the size; the loop then stops,
  // and the size itself is added below, so no offset lies outside the text.
  for (std::size_t i = 0; i < text.size(); i += sequence_length(static_cast<unsigned char>(text[i]))) {
    starts.push_back(i);
  }
  // This extra entry makes `starts[k + 1]` the end of character k, the last one included. An empty
  // text gives just one entry, 0.
  starts.push_back(text.size());
  return starts;
}

// The lower-cased code points of `text` (one per character, so positions
// map back to the stored text whatever the case mapping does to lengths).
std::vector<char32_t> lowered(std::string_view text, const std::vector<std::size_t>& starts) {
  std::vector<char32_t> out;
  out.reserve(starts.size());
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
    const std::size_t begin = starts[k];
    const std::size_t len = std::min(starts[k + 1], text.size()) - begin;
    auto c = static_cast<unsigned char>(text[begin]);
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For C3 89, 0xC3 & 0x1F is 3, and (3 << 6) | 0x09 gives 0xC9, which is lower-cased
    // to 0xE9.
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(text[begin + j]) & 0x3F);
    out.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
  }
  return out;
}

// The substring search's snippet: 40 bytes either side of the first
// case-blind occurrence of `query`, cut at character boundaries, with "..."
// where text was left out; the first 100 characters when there is none.
std::string fallback_snippet(std::string_view content, std::string_view query) {
  const std::vector<std::size_t> starts = character_starts(content);
  const std::vector<char32_t> haystack = lowered(content, starts);
  const std::vector<std::size_t> query_starts = character_starts(query);
  const std::vector<char32_t> needle = lowered(query, query_starts);
  const auto hit = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  // An empty needle would match at the very start, so it is sent to the no-match branch
  // explicitly. There `starts.size() - 1` is the number of characters, which keeps the index valid
  // for short and empty content.
  if (needle.empty() || hit == haystack.end()) {
    const std::size_t chars = std::min<std::size_t>(100, starts.size() - 1);
    return std::string(content.substr(0, starts[chars]));
  }
  const auto first = static_cast<std::size_t>(hit - haystack.begin());
  const std::size_t p = starts[first];
  // The index is in range even for a match at the very end, because `starts` has one entry more
  // than there are characters.
  const std::size_t match_end = starts[first + needle.size()];
  // the window's ends move inwards to the nearest character boundary
  const std::size_t from = *std::lower_bound(starts.begin(), starts.end(), p > 40 ? p - 40 : 0);
  // In 300 bytes of ASCII with a match at bytes 100 to 105, the window runs from 60 to 145 and
  // gets dots on both sides. A match at byte 40 starts the window at 0 and gets no leading dots.
  const std::size_t limit = std::min(match_end + 40, content.size());
  // `upper_bound` finds the first boundary beyond the limit, so the one before it is the last that
  // still fits. The first entry is always 0, so there is always one to step back to.
  const std::size_t to = *std::prev(std::upper_bound(starts.begin(), starts.end(), limit));
  std::string snippet = p > 40 ? "..." : "";
  snippet.append(content.substr(from, to - from));
  if (match_end + 40 < content.size()) snippet += "...";
  return snippet;
}

// Every word of the query as an FTS5 string (quotes doubled), so that user
// text never reaches the query syntax; FTS5 joins them with AND.
std::string fts_query(std::string_view query) {
  // The query say "hi" becomes "say" """hi""": each word gets its own pair of quotes, and the
  // quotes inside it are doubled. A query of white space alone gives an empty string, which the
  // caller must not pass to MATCH.
  std::string out;
  for (std::string_view word : text::split_unicode_whitespace(query)) {
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : word) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// `text` with LIKE's wildcards and the escape character escaped by '\'.
std::string like_literal(std::string_view text) {
  // The text 50%_a becomes 50\%\_a. The escapes only work in a LIKE that names the backslash in
  // its ESCAPE clause.
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The first `max_bytes` bytes of `text`, shortened to end on a character boundary.
std::string_view prefix_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // `text[end]` is the first byte left out; while it is a continuation byte, the cut lies inside a
  // character and moves back. For "aé", 3 bytes long, and a limit of 2, the cut falls before the
  // second byte of é and moves to 1, which leaves "a".
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Counts the stored rows afresh, so the total is right whatever number a deletion removed. It must
// run after the deletion and in the same transaction. Unlike count_messages it leaves updated_at
// alone.
void recount_messages(SQLite::Database& db, const std::string& session_id) {
  SQLite::Statement q(db,
                      "UPDATE chat_sessions SET total_messages = "
                      "(SELECT COUNT(*) FROM chat_messages WHERE session_id = ?1) WHERE id = ?1");
  q.bind(1, session_id);
  q.exec();
}

// Column 3 is skipped here because it holds the text from which the caller made `snippet`. Both
// search queries must therefore keep the same column order.
ChatSearchResult search_row(SQLite::Statement& q, std::string snippet) {
  ChatSearchResult r;
  r.session_id = sqlite::text(q, 0);
  r.session_title = sqlite::optional_text(q, 1).value_or("");
  r.message_id = std::to_string(sqlite::int64(q, 2));
  r.snippet = std::move(snippet);
  r.sender = sqlite::text(q, 4);
  r.created_at = sqlite::text(q, 5);
  return r;
}

// A text as the database keeps it: the process's secret values replaced
// (a provider's error can repeat its key), so that the history, its export
// and the search built from it never hold one.
std::string kept(std::string_view text) { return redaction::redact_secret_values(std::string(text)); }

// The row's own text when it holds no secret (bound without a copy), else
// the kept form in `storage`.
const std::string& kept(const std::string& text, std::string& storage) {
  // The result refers to one of the two arguments, so both must outlive its use.
  if (!redaction::may_hold_secret_value(text)) return text;
  storage = redaction::redact_secret_values(text);
  return storage;
}

void bind_kept(SQLite::Statement& q, int index, const std::optional<std::string>& text) {
  if (text) {
    q.bind(index, kept(*text));
  } else {
    // Binding without a value stores NULL, which keeps an absent text distinct from an empty one.
    q.bind(index);
  }
}

void insert_session_row(SQLite::Database& db, const ChatSessionRow& row) {
  SQLite::Statement q(db,
                      "INSERT INTO chat_sessions (id, project_path, title, model, system_prompt, total_messages, "
                      "total_tokens, is_archived, created_at, updated_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  q.bind(1, row.id);
  sqlite::bind_optional(q, 2, row.project_path);
  q.bind(3, kept(row.title));
  q.bind(4, row.model);
  bind_kept(q, 5, row.system_prompt);
  // The total is stored as the row gives it; callers that insert messages as well add their number
  // afterwards with count_messages.
  q.bind(6, row.total_messages);
  q.bind(7, row.total_tokens);
  q.bind(8, row.is_archived ? 1 : 0);
  q.bind(9, row.created_at);
  q.bind(10, row.updated_at);
  q.exec();
}

// The texts are bound in place, not copied: a pasted file can be megabytes
// and the row outlives the statement's use. `message_id` overrides the
// row's own when given.
void insert_message_row(StateDatabase::Impl& impl, const ChatMessageRow& row,
                        std::optional<std::int64_t> message_id = std::nullopt) {
  auto q = impl.prepared(
      "INSERT INTO chat_messages (session_id, message_id, sender, sender_name, content, thinking, "
      "tool_calls_json, images_json, tokens_used, created_at, is_partial) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  q->bind(1, row.session_id);
  q->bind(2, message_id.value_or(row.message_id));
  q->bind(3, row.sender);
  bind_kept(*q, 4, row.sender_name);
  // This string and `tool_calls` below are declared outside the bind calls because SQLite reads
  // the bound memory only when the statement runs: they must live until exec().
  std::string content;
  q->bindNoCopy(5, kept(row.content, content));
  bind_kept(*q, 6, row.thinking);
  std::string tool_calls;
  q->bindNoCopy(7, kept(row.tool_calls_json, tool_calls));
  q->bind(8, row.images_json);
  q->bind(9, row.tokens_used);
  q->bind(10, row.created_at);
  q->bind(11, row.is_partial ? 1 : 0);
  q->exec();
}

// Counts `added` more messages on the session and marks it changed now.
void count_messages(StateDatabase::Impl& impl, const std::string& session_id, std::int64_t added) {
  // Adds to the stored total instead of counting the rows, so the cost does not grow with the
  // history. It relies on every insertion being followed by exactly one such call for its rows. An
  // unknown session changes nothing.
  auto count = impl.prepared(
      "UPDATE chat_sessions SET total_messages = total_messages + ?2, "
      "updated_at = datetime('now') WHERE id = ?1");
  count->bind(1, session_id);
  count->bind(2, added);
  count->exec();
}

// The next message number of a session, inside the caller's lock.
std::int64_t next_message_id(StateDatabase::Impl& impl, const std::string& session_id) {
  // A session without messages starts at 1. Only the highest number still stored counts: after
  // message 7 is deleted and 6 is the highest left, the next message is 7 again. The lock must be
  // held until the new row is inserted, or two callers could get the same number.
  auto next = impl.prepared("SELECT COALESCE(MAX(message_id), 0) + 1 FROM chat_messages WHERE session_id = ?1");
  next->bind(1, session_id);
  next->executeStep();
  return next->getColumn(0).getInt64();
}

// The chat_sessions columns that session_row reads, in its order.
constexpr std::string_view kSessionColumns =
    "SELECT id, project_path, title, model, system_prompt, total_messages, total_tokens, is_archived, created_at, "
    "updated_at FROM chat_sessions";

ChatSessionRow session_row(SQLite::Statement& q) {
  ChatSessionRow r;
  r.id = sqlite::text(q, 0);
  r.project_path = sqlite::optional_text(q, 1);
  r.title = sqlite::text(q, 2);
  r.model = sqlite::text(q, 3);
  r.system_prompt = sqlite::optional_text(q, 4);
  r.total_messages = sqlite::int64(q, 5);
  r.total_tokens = sqlite::int64(q, 6);
  r.is_archived = sqlite::boolean(q, 7);
  r.created_at = sqlite::text(q, 8);
  r.updated_at = sqlite::text(q, 9);
  return r;
}

}  // namespace

// Archived sessions are found too, unlike in list_chat_sessions, so an import still under way can
// be looked up by its id.
std::optional<ChatSessionRow> StateDatabase::get_chat_session(std::string_view session_id) {
  static const std::string by_id = fmt::format("{} WHERE id = ?1", kSessionColumns);
  return locked(*impl_, [&](SQLite::Database&) -> std::optional<ChatSessionRow> {
    auto q = impl_->prepared(by_id);
    q->bind(1, std::string(session_id));
    if (!q->executeStep()) return std::nullopt;
    return session_row(*q);
  });
}

std::vector<ChatSessionRow> StateDatabase::list_chat_sessions() {
  return locked(*impl_, [&](SQLite::Database& db) {
    // The archive filter also hides imports that are not complete yet, since
    // insert_chat_session_in_batches stores them as archived.
    SQLite::Statement q(db, fmt::format("{} WHERE is_archived = 0 ORDER BY updated_at DESC", kSessionColumns));
    std::vector<ChatSessionRow> rows;
    while (q.executeStep()) rows.push_back(session_row(q));
    return rows;
  });
}

void StateDatabase::insert_chat_session(const ChatSessionRow& row) {
  locked(*impl_, [&](SQLite::Database& db) { insert_session_row(db, row); });
}

void StateDatabase::insert_chat_session_with_messages(const ChatSessionRow& session,
                                                      const std::vector<ChatMessageRow>& messages) {
  locked(*impl_, [&](SQLite::Database& db) {
    KeptTransaction tx(*impl_);
    insert_session_row(db, session);
    for (const ChatMessageRow& m : messages) insert_message_row(*impl_, m);
    // The number is added to the total that came with `session`, so that total must not include
    // these messages already. The session row has to be in place by now, as the update would match
    // nothing without it.
    if (!messages.empty()) count_messages(*impl_, session.id, static_cast<std::int64_t>(messages.size()));
    tx.commit();
  });
}

namespace {

// Start of the settings key that marks an import as unfinished; the session id follows it
// directly.
constexpr std::string_view kIncompleteImport = "chat_import_incomplete:";

// The messages of one session, removed a bounded number at a time so that
// removing a large import never holds the lock for long.
void remove_messages_in_steps(StateDatabase::Impl& impl, const std::string& session_id) {
  // Each pass takes the lock anew, so other work gets its turn in between. 4500 messages take four
  // passes: 2000, 2000, 500 and a last one that removes nothing and ends the loop.
  for (;;) {
    const int removed = locked(impl, [&](SQLite::Database& db) {
      // The limit sits in a subquery because SQLite accepts LIMIT directly on a DELETE only when
      // built with that option.
      SQLite::Statement q(db,
                          "DELETE FROM chat_messages WHERE id IN "
                          "(SELECT id FROM chat_messages WHERE session_id = ?1 LIMIT 2000)");
      q.bind(1, session_id);
      return q.exec();
    });
    if (removed == 0) return;
  }
}

// The session row and its mark, after its messages.
void remove_imported_session(StateDatabase::Impl& impl, const std::string& session_id) {
  // The messages go first, while the mark still stands: if the removal is interrupted,
  // remove_incomplete_chat_imports finds the session again and carries on.
  remove_messages_in_steps(impl, session_id);
  locked(impl, [&](SQLite::Database& db) {
    // The session row and the mark go in one transaction; a mark removed alone would leave a
    // hidden session that nothing cleans up.
    KeptTransaction tx(impl);
    SQLite::Statement row(db, "DELETE FROM chat_sessions WHERE id = ?1");
    row.bind(1, session_id);
    row.exec();
    SQLite::Statement mark(db, "DELETE FROM settings WHERE key = ?1");
    mark.bind(1, std::string(kIncompleteImport) + session_id);
    mark.exec();
    tx.commit();
  });
}

}  // namespace

// Imports a session in three stages: a hidden, marked session row, then one transaction per batch,
// then a last one that shows the session and removes the mark. `next_batch` is called without the
// lock held, so a slow source does not block other users of the database; an empty batch ends the
// import.
void StateDatabase::insert_chat_session_in_batches(const ChatSessionRow& session,
                                                   const std::function<std::vector<ChatMessageRow>()>& next_batch) {
  const std::string mark = std::string(kIncompleteImport) + session.id;
  // This stage lies before the try on purpose: if it fails, say because the id is taken, the
  // clean-up below must not run, as it would delete the session that already has this id.
  locked(*impl_, [&](SQLite::Database& db) {
    KeptTransaction tx(*impl_);
    ChatSessionRow hidden = session;
    hidden.is_archived = true;  // out of lists and searches until complete
    insert_session_row(db, hidden);
    // The mark is written together with the session row, so no hidden session exists without one,
    // even if the process stops right after the commit.
    SQLite::Statement q(db, "INSERT INTO settings (key, value, updated_at) VALUES (?1, '1', datetime('now'))");
    q.bind(1, mark);
    q.exec();
    tx.commit();
  });
  try {
    std::int64_t count = 0;
    for (;;) {
      const std::vector<ChatMessageRow> batch = next_batch();
      if (batch.empty()) break;
      // The lock is held for one batch at a time, so the size of the batches decides how long
      // others wait.
      locked(*impl_, [&](SQLite::Database&) {
        KeptTransaction tx(*impl_);
        for (const ChatMessageRow& m : batch) insert_message_row(*impl_, m);
        tx.commit();
      });
      count += static_cast<std::int64_t>(batch.size());
    }
    // The caller's own archive flag, the message count and the removal of the mark take effect
    // together: the session appears complete, or stays hidden and marked. The count is added once
    // here, so the total does not grow while batches arrive.
    locked(*impl_, [&](SQLite::Database& db) {
      KeptTransaction tx(*impl_);
      SQLite::Statement shown(db, "UPDATE chat_sessions SET is_archived = ?2 WHERE id = ?1");
      shown.bind(1, session.id);
      shown.bind(2, session.is_archived ? 1 : 0);
      shown.exec();
      if (count > 0) count_messages(*impl_, session.id, count);
      SQLite::Statement done(db, "DELETE FROM settings WHERE key = ?1");
      done.bind(1, mark);
      done.exec();
      tx.commit();
    });
  } catch (...) {
    // An error during the clean-up is swallowed so that it does not replace the one that stopped
    // the import; the `throw` below passes on that first error.
    try {
      remove_imported_session(*impl_, session.id);
    } catch (const std::exception&) {
      // still marked: the next start removes it
    }
    throw;
  }
}

// An import under way carries the same mark as an abandoned one, so this must not run at the same
// time as an import: it would delete the messages stored so far.
std::size_t StateDatabase::remove_incomplete_chat_imports() {
  const std::vector<std::string> ids = locked(*impl_, [&](SQLite::Database& db) {
    // The prefix is compared with substr rather than LIKE, where its underscores would match any
    // character. SQLite counts from 1: the prefix has 23 characters, so the id starts at 24.
    SQLite::Statement q(db, "SELECT substr(key, ?2) FROM settings WHERE substr(key, 1, ?1) = ?3");
    q.bind(1, static_cast<std::int64_t>(kIncompleteImport.size()));
    q.bind(2, static_cast<std::int64_t>(kIncompleteImport.size()) + 1);
    q.bind(3, std::string(kIncompleteImport));
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(sqlite::text(q, 0));
    return out;
  });
  // The ids were collected first and the lock released, so that each removal can take it in short
  // steps of its own.
  for (const std::string& id : ids) remove_imported_session(*impl_, id);
  return ids.size();
}

void StateDatabase::set_chat_session_title(std::string_view session_id, std::string_view title) {
  locked(*impl_, [&](SQLite::Database& db) {
    SQLite::Statement q(db, "UPDATE chat_sessions SET title = ?1, updated_at = datetime('now') WHERE id = ?2");
    q.bind(1, kept(title));
    q.bind(2, std::string(session_id));
    q.exec();
  });
}

void StateDatabase::delete_chat_session(std::string_view session_id) {
  locked(*impl_, [&](SQLite::Database& db) {
    KeptTransaction tx(*impl_);
    // token_usage_logs refers to the session without a delete action: its
    // rows would refuse the session's deletion
    SQLite::Statement usage(db, "DELETE FROM token_usage_logs WHERE session_id = ?1");
    usage.bind(1, std::string(session_id));
    usage.exec();
    SQLite::Statement q(db, "DELETE FROM chat_sessions WHERE id = ?1");
    q.bind(1, std::string(session_id));
    q.exec();
    tx.commit();
  });
}

void StateDatabase::ensure_chat_session(std::string_view session_id) {
  // The check and the insertion share one hold of the lock, so two callers in this process cannot
  // both find the session missing. A session that exists is left as it is.
  locked(*impl_, [&](SQLite::Database& db) {
    {
      auto exists = impl_->prepared("SELECT EXISTS(SELECT 1 FROM chat_sessions WHERE id = ?1)");
      exists->bind(1, std::string(session_id));
      exists->executeStep();
      if (sqlite::int64(*exists, 0) != 0) return;
    }
    SQLite::Statement q(db,
                        "INSERT INTO chat_sessions (id, title, model, total_messages, total_tokens, is_archived) "
                        "VALUES (?1, ?2, 'claude-sonnet-4', 0, 0, 0)");
    q.bind(1, std::string(session_id));
    // An id that starts with 3f2b8c1a gives the title "Session 3f2b8c1a".
    q.bind(2, fmt::format("Session {}", prefix_bytes(session_id, 8)));
    q.exec();
  });
}

// Stores the message under the number in `row`; append_chat_message picks the next free number
// instead.
void StateDatabase::insert_chat_message(const ChatMessageRow& row) {
  locked(*impl_, [&](SQLite::Database&) {
    KeptTransaction tx(*impl_);
    insert_message_row(*impl_, row);
    count_messages(*impl_, row.session_id, 1);
    tx.commit();
  });
}

std::int64_t StateDatabase::append_chat_message(const ChatMessageRow& row) {
  // One row in gives exactly one number back, so front() is valid.
  return append_chat_messages(std::span<const ChatMessageRow>(&row, 1)).front();
}

// The returned numbers are in the order of `rows`, and the rows may belong to different sessions.
// The message_id inside each row is ignored.
std::vector<std::int64_t> StateDatabase::append_chat_messages(std::span<const ChatMessageRow> rows) {
  if (rows.empty()) return {};
  return locked(*impl_, [&](SQLite::Database&) {
    KeptTransaction tx(*impl_);
    std::vector<std::int64_t> given;
    given.reserve(rows.size());
    for (const ChatMessageRow& row : rows) {
      // The number is looked up for every row because the query sees the rows inserted earlier in
      // this transaction: two rows for a session whose highest number is 7 get 8 and 9.
      const std::int64_t message_id = next_message_id(*impl_, row.session_id);
      insert_message_row(*impl_, row, message_id);
      count_messages(*impl_, row.session_id, 1);
      given.push_back(message_id);
    }
    tx.commit();
    return given;
  });
}

std::vector<ChatMessageRow> StateDatabase::list_chat_messages(std::string_view session_id,
                                                              std::optional<std::uint32_t> last) {
  return locked(*impl_, [&](SQLite::Database& db) {
    constexpr const char* columns =
        "session_id, message_id, sender, sender_name, content, thinking, tool_calls_json, images_json, tokens_used, "
        "created_at, is_partial";
    // the newest `last` rows are picked by the key's index, then put in order
    const std::string sql =
        last ? fmt::format(
                   "SELECT {0} FROM (SELECT {0} FROM chat_messages WHERE session_id = ?1 "
                   "ORDER BY message_id DESC LIMIT ?2) ORDER BY message_id ASC",
                   columns)
             : fmt::format("SELECT {} FROM chat_messages WHERE session_id = ?1 ORDER BY message_id ASC", columns);
    SQLite::Statement q(db, sql);
    q.bind(1, std::string(session_id));
    // The second parameter exists only in the limited form of the query; binding it in the other
    // form would be an error. With messages 1 to 10 and a limit of 3, the inner query picks 10, 9,
    // 8 and the outer one returns 8, 9, 10.
    if (last) q.bind(2, static_cast<std::int64_t>(*last));
    std::vector<ChatMessageRow> rows;
    while (q.executeStep()) {
      ChatMessageRow r;
      r.session_id = sqlite::text(q, 0);
      r.message_id = sqlite::int64(q, 1);
      r.sender = sqlite::text(q, 2);
      r.sender_name = sqlite::optional_text(q, 3);
      r.content = sqlite::text(q, 4);
      r.thinking = sqlite::optional_text(q, 5);
      r.tool_calls_json = sqlite::text(q, 6);
      r.images_json = sqlite::text(q, 7);
      r.tokens_used = sqlite::int32(q, 8);
      r.created_at = sqlite::text(q, 9);
      // a flag that cannot be read counts as a finished message
      const SQLite::Column partial = q.getColumn(10);
      // SQLite can hold a value of any type in a column, so the type is checked first. A text
      // counts as 0, and so does an integer beyond 32 bits on the next line; 1 and -1 both count
      // as partial.
      const std::int64_t flag = partial.getType() == SQLITE_INTEGER ? partial.getInt64() : 0;
      r.is_partial = flag >= INT32_MIN && flag <= INT32_MAX && flag != 0;
      rows.push_back(std::move(r));
    }
    return rows;
  });
}

bool StateDatabase::update_user_message_content(std::string_view session_id, std::int64_t message_id,
                                                std::string_view content) {
  return locked(*impl_, [&](SQLite::Database& db) {
    // The sender is part of the condition, so a reply or a system message cannot be rewritten
    // here. False means that no user message has this number in the session.
    SQLite::Statement q(db,
                        "UPDATE chat_messages SET content = ?1 "
                        "WHERE session_id = ?2 AND message_id = ?3 AND sender = 'user'");
    q.bind(1, kept(content));
    q.bind(2, std::string(session_id));
    q.bind(3, message_id);
    return q.exec() > 0;
  });
}

namespace {

// Runs inside the caller's lock, so that finalize_reply can put it in one transaction with the
// token count. A number that does not exist changes nothing and raises no error.
void finalize_row(StateDatabase::Impl& impl, std::string_view session_id, std::int64_t message_id,
                  std::string_view content) {
  auto q = impl.prepared(
      "UPDATE chat_messages SET content = ?1, is_partial = 0 "
      "WHERE session_id = ?2 AND message_id = ?3");
  q->bind(1, kept(content));
  q->bind(2, std::string(session_id));
  q->bind(3, message_id);
  q->exec();
}

}  // namespace

void StateDatabase::finalize_partial_message(std::string_view session_id, std::int64_t message_id,
                                             std::string_view content) {
  locked(*impl_, [&](SQLite::Database&) { finalize_row(*impl_, session_id, message_id, content); });
}

void StateDatabase::finalize_reply(std::string_view session_id, std::int64_t message_id, std::string_view content,
                                   std::int32_t input_tokens, std::int32_t output_tokens) {
  locked(*impl_, [&](SQLite::Database&) {
    // The finished text and its token usage are stored together, so a failure between the two
    // cannot leave a finished reply whose tokens were never counted.
    KeptTransaction tx(*impl_);
    finalize_row(*impl_, session_id, message_id, content);
    add_token_usage(*impl_, session_id, input_tokens, output_tokens);
    tx.commit();
  });
}

void StateDatabase::set_chat_message_tool_calls(std::string_view session_id, std::int64_t message_id,
                                                std::string_view tool_calls_json) {
  locked(*impl_, [&](SQLite::Database&) {
    // The new JSON replaces the stored value as a whole, so the caller must pass all the calls of
    // the message, not just the latest.
    auto q = impl_->prepared("UPDATE chat_messages SET tool_calls_json = ?1 WHERE session_id = ?2 AND message_id = ?3");
    q->bind(1, kept(tool_calls_json));
    q->bind(2, std::string(session_id));
    q->bind(3, message_id);
    q->exec();
  });
}

ChatHistorySize StateDatabase::chat_history_size(std::string_view session_id) {
  return locked(*impl_, [&](SQLite::Database&) {
    // kept by the schema's triggers as messages come and go
    auto q = impl_->prepared("SELECT message_count, tokens FROM chat_history_sizes WHERE session_id = ?1");
    q->bind(1, std::string(session_id));
    if (!q->executeStep()) return ChatHistorySize{};
    // Negative values are raised to 0 before the cast, since -1 would turn into
    // 18446744073709551615.
    return ChatHistorySize{static_cast<std::uint64_t>(std::max<std::int64_t>(0, sqlite::int64(*q, 0))),
                           static_cast<std::uint64_t>(std::max<std::int64_t>(0, sqlite::int64(*q, 1)))};
  });
}

// Ends the messages left partial and adds a system message with `error_text` for each of them. A
// session with two partial messages is listed twice, gets two system messages and counts twice in
// the result.
std::size_t StateDatabase::close_partial_messages(std::string_view error_text, std::string_view created_at) {
  return locked(*impl_, [&](SQLite::Database& db) {
    KeptTransaction tx(*impl_);
    std::vector<std::string> sessions;
    {
      // The list must be read before the update below, which clears the very flag it is selected
      // by. The lock is held across both, so the two see the same rows.
      SQLite::Statement q(db,
                          "SELECT session_id FROM chat_messages WHERE is_partial = 1 ORDER BY session_id, message_id");
      while (q.executeStep()) sessions.push_back(sqlite::text(q, 0));
    }
    if (sessions.empty()) return std::size_t{0};
    SQLite::Statement clear(db, "UPDATE chat_messages SET is_partial = 0 WHERE is_partial = 1");
    clear.exec();
    for (const std::string& session_id : sessions) {
      ChatMessageRow row;
      row.session_id = session_id;
      // Looked up on every pass, so a session that is listed twice gets two consecutive numbers.
      row.message_id = next_message_id(*impl_, session_id);
      row.sender = "system";
      row.content = std::string(error_text);
      row.created_at = std::string(created_at);
      insert_message_row(*impl_, row);
      count_messages(*impl_, session_id, 1);
    }
    tx.commit();
    return sessions.size();
  });
}

bool StateDatabase::delete_chat_message(std::string_view session_id, std::int64_t message_id) {
  return locked(*impl_, [&](SQLite::Database& db) {
    KeptTransaction tx(*impl_);
    SQLite::Statement q(db, "DELETE FROM chat_messages WHERE session_id = ?1 AND message_id = ?2");
    q.bind(1, std::string(session_id));
    q.bind(2, message_id);
    const int deleted = q.exec();
    // The count runs even when nothing was deleted; it then just writes the number of rows
    // present.
    recount_messages(db, std::string(session_id));
    tx.commit();
    return deleted > 0;
  });
}

std::int64_t StateDatabase::truncate_chat_messages_from(std::string_view session_id, std::int64_t message_id) {
  return locked(*impl_, [&](SQLite::Database& db) {
    KeptTransaction tx(*impl_);
    // The given message goes too: with messages 1 to 5 and `message_id` 3, rows 3, 4 and 5 are
    // removed, 3 is returned and the total becomes 2.
    SQLite::Statement q(db, "DELETE FROM chat_messages WHERE session_id = ?1 AND message_id >= ?2");
    q.bind(1, std::string(session_id));
    q.bind(2, message_id);
    const int deleted = q.exec();
    recount_messages(db, std::string(session_id));
    tx.commit();
    return static_cast<std::int64_t>(deleted);
  });
}

std::int64_t StateDatabase::delete_last_chat_messages(std::string_view session_id, std::uint32_t count) {
  if (count == 0) return 0;
  return locked(*impl_, [&](SQLite::Database& db) {
    KeptTransaction tx(*impl_);
    // Message numbers are unique only within a session, so both the deletion and the subquery name
    // it. Gaps do not matter: of 1, 2, 5 and 6, a count of 2 removes 5 and 6. A count above the
    // number of messages removes them all.
    SQLite::Statement q(db,
                        "DELETE FROM chat_messages WHERE session_id = ?1 AND message_id IN "
                        "(SELECT message_id FROM chat_messages WHERE session_id = ?1 "
                        "ORDER BY message_id DESC LIMIT ?2)");
    q.bind(1, std::string(session_id));
    q.bind(2, static_cast<std::int64_t>(count));
    const int deleted = q.exec();
    recount_messages(db, std::string(session_id));
    tx.commit();
    return static_cast<std::int64_t>(deleted);
  });
}

// Searches the full-text index, best matches first, and falls back to a plain substring search,
// newest first, when that query cannot be prepared. Both leave out archived sessions, and with
// them unfinished imports.
std::vector<ChatSearchResult> StateDatabase::search_chat_messages(std::string_view query,
                                                                  const std::optional<std::string>& project_path,
                                                                  std::uint32_t limit) {
  // MATCH '' is a syntax error at step time: a query without words finds nothing
  const std::string match = fts_query(query);
  if (match.empty()) return {};
  // The project condition takes ?2 when present and moves the limit to ?3; without it the limit is
  // ?2. `limit_index` must follow the same choice, as both queries are bound through it.
  const std::string project_condition = project_path ? "AND s.project_path = ?2 " : "";
  const int limit_index = project_path ? 3 : 2;

  return locked(*impl_, [&](SQLite::Database& db) {
    std::vector<ChatSearchResult> results;
    std::optional<SQLite::Statement> fts;
    // Only the preparation is inside the try, because a missing table shows up there. An error
    // while the rows are read goes to the caller and does not start the other search.
    try {
      fts.emplace(db, fmt::format("SELECT m.session_id, s.title, m.message_id, "
                                  "highlight(chat_messages_fts, 0, '<mark>', '</mark>'), m.sender, m.created_at "
                                  "FROM chat_messages_fts fts "
                                  "JOIN chat_messages m ON m.rowid = fts.rowid "
                                  "JOIN chat_sessions s ON s.id = m.session_id "
                                  "WHERE chat_messages_fts MATCH ?1 {}AND s.is_archived = 0 "
                                  "ORDER BY fts.rank LIMIT ?{}",
                                  project_condition, limit_index));
    } catch (const SQLite::Exception&) {
      fts.reset();  // no full-text table: the substring search below
    }
    if (fts) {
      fts->bind(1, match);
      if (project_path) fts->bind(2, *project_path);
      fts->bind(limit_index, static_cast<std::int64_t>(limit));
      while (fts->executeStep()) results.push_back(search_row(*fts, sqlite::text(*fts, 3)));
      return results;
    }

    SQLite::Statement like(db, fmt::format("SELECT m.session_id, s.title, m.message_id, m.content, m.sender, "
                                           "m.created_at FROM chat_messages m "
                                           "JOIN chat_sessions s ON s.id = m.session_id "
                                           "WHERE m.content LIKE ?1 ESCAPE '\\' {}AND s.is_archived = 0 "
                                           "ORDER BY m.created_at DESC LIMIT ?{}",
                                           project_condition, limit_index));
    // Here the whole query must occur as one piece: "red car" does not find "car, red", which the
    // full-text search above does.
    like.bind(1, "%" + like_literal(query) + "%");
    if (project_path) like.bind(2, *project_path);
    like.bind(limit_index, static_cast<std::int64_t>(limit));
    while (like.executeStep()) {
      const std::string content = sqlite::text(like, 3);
      // The snippet is cut from the full content here, as there is no highlight function without
      // the full-text table; it carries no <mark> tags.
      results.push_back(search_row(like, fallback_snippet(content, query)));
    }
    return results;
  });
}

}  // namespace corvanta::database
