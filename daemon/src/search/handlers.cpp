/*
 * Answers the workspace-search requests and keeps the index level with the stores it is built
 * from. The *_document functions turn chat, task, plan and changelog records into search
 * documents; live chat indexing, the full rebuild and the start-up catch-up all go through them,
 * so a record gets the same id and text whichever path writes it. Tasks, plans and changelog
 * entries are read on the thread that asks, chats on the thread that indexes. At start-up an index
 * that holds documents is compared with its sources and patched, while an empty one is rebuilt. A
 * search passes through the engine, and its chat hits then get their titles from the database.
 */
#include "search/handlers.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <unordered_map>

#include <fmt/format.h>

#include "corvanta/text/lines.h"
#include "corvanta/text/plain_line.h"
#include "corvanta/agent/harness/title_fallback.h"
#include "corvanta/agent/task_tracker/task.h"
#include "corvanta/database/state_database.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/persistence/changelog.h"
#include "corvanta/persistence/task_store.h"
#include "corvanta/plans/plans.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/protocol/search.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/text/utf8.h"
#include "events/event_bus.h"
#include "search/engine.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::search {

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::search_engine"); }
spdlog::logger& main_lg() { return log::logger("corvanta_daemon::main"); }

// Writes the members in the order given, each value as a JSON string: {{"status", "draft"}} gives
// {"status":"draft"}, and an empty list gives {}. Numbers and nested values have no form here.
std::string compact_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, k);
    out += ':';
    json::write_string(out, v);
  }
  return out + "}";
}

// Rounds down rather than toward zero, so a time before 1970 lands in the second that contains it:
// half a second before the epoch gives -1, where a plain duration_cast would give 0.
std::int64_t unix_seconds(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// The "task:" prefix must match the id prefix of the catch-up's task source, which finds the
// stored tasks by it.
SearchDocument task_document(const agent::task_tracker::Task& task) {
  SearchDocument d;
  d.id = "task:" + task.id;
  d.category = SearchCategory::task;
  d.title = task.title;
  d.body = task.description;
  d.entity_id = task.id;
  d.screen = "tasks";
  d.metadata_json = compact_object({{"status", agent::task_tracker::to_string(task.status)}});
  d.timestamp = unix_seconds(task.created_at);
  return d;
}

// Holds copies of the records and shared ownership of the database, engine and bus, so it can move
// to a pool thread and outlive the request that filled it. The engine must be set before a rebuild
// or catch-up runs; the database and the bus may be null. Chats have no member here because both
// read them through state_db.
struct RebuildInput {
  std::vector<agent::task_tracker::Task> tasks;
  std::vector<std::pair<std::string, std::vector<PlanEntry>>> plans;
  std::vector<persistence::ChangelogRecord> changelog;
  bool tasks_complete = false;  // the task store listed every task
  std::shared_ptr<database::StateDatabase> state_db;
  std::shared_ptr<SearchEngine> engine;
  std::shared_ptr<events::EventBus> bus;
};

// Writes a document for every record it can read, without clearing the index first. A chat listing
// that fails is treated as empty, so one unreadable session does not stop the others or the later
// phases.
void rebuild_search_index(RebuildInput in) {
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t count = 0;
  auto publish = [&](protocol::WsEvent e) {
    if (in.bus) in.bus->publish(std::move(e));
  };
  // chat phase
  std::vector<database::ChatSessionRow> sessions;
  if (in.state_db) {
    try {
      sessions = in.state_db->list_chat_sessions();
    } catch (const std::exception&) {
      sessions.clear();
    }
  }
  for (const auto& session : sessions) {
    std::vector<database::ChatMessageRow> messages;
    try {
      messages = in.state_db->list_chat_messages(session.id);
    } catch (const std::exception&) {
      messages.clear();
    }
    for (const auto& m : messages) {
      in.engine->index_document(chat_document(session, m));
      ++count;
    }
    if (count % 100 == 0) {
      publish(protocol::WsEvent{
          {protocol::EventKind::SearchIndexRebuilding, protocol::SearchIndexRebuildingData{0.0f, count}}});
    }
  }
  lg().info("Search rebuild: {} chat messages indexed", count);
  // The running total at the start of a phase, so that the log can give the phase its own figure:
  // after 250 messages and 40 tasks count is 290, and 290 - 250 logs 40 tasks.
  std::uint64_t mark = count;
  for (const auto& t : in.tasks) {
    in.engine->index_document(task_document(t));
    ++count;
  }
  lg().info("Search rebuild: {} tasks indexed", count - mark);
  mark = count;
  for (const auto& [path, plans] : in.plans) {
    for (const auto& p : plans) {
      in.engine->index_document(plan_document(path, p));
      ++count;
    }
  }
  lg().info("Search rebuild: {} plans indexed", count - mark);
  mark = count;
  for (const auto& e : in.changelog) {
    in.engine->index_document(changelog_document(e));
    ++count;
  }
  lg().info("Search rebuild: {} changelog entries indexed", count - mark);
  // Must come before the ready event: searches read the last commit, so a listener that searches
  // on that event would otherwise miss the newest documents.
  in.engine->force_commit();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  lg().info("Search index rebuilt: {} total documents in {}ms", count, ms.count());
  publish(protocol::WsEvent{{protocol::EventKind::SearchIndexReady, protocol::SearchIndexReadyData{count}}});
}

// A digest of the fields a search reads, to tell a stale document from a
// current one without holding every text of the index in memory.
std::size_t text_digest(std::string_view title, std::string_view body) {
  // The body's hash is mixed with shifted copies of the title's, so the order of the two matters.
  // std::hash is only sure to repeat within one run of the program, so a digest may be compared in
  // memory but not stored. Project, metadata and time are not part of it: a document that differs
  // only in those counts as current.
  std::size_t h = std::hash<std::string_view>{}(title);
  h ^= std::hash<std::string_view>{}(body) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// One source of documents as the catch-up compares it with the index.
struct CatchUpSource {
  const char* name;
  // Must be the start of every id in documents. The stored side is listed by this prefix, so a
  // mismatch would make each document look missing.
  const char* id_prefix;
  std::vector<SearchDocument> documents;
  bool title_counts = true;  // chat titles follow the session's later renames
  bool complete = false;     // the listing holds every record: what the index has beyond it is gone
};

// Brings the index level with its sources after a start: writes that were
// acknowledged but not yet committed when the last process died (kill -9,
// power loss) are found missing or stale here and written again.
void catch_up_search_index(RebuildInput in) {
  const auto started = std::chrono::steady_clock::now();
  // The comparison needs the ids and texts already stored, which the full-text back end can list;
  // without that back end there is nothing to compare.
  const std::shared_ptr<FullTextBackend> index = in.engine->fulltext();
  if (!index) return;
  std::vector<CatchUpSource> sources;
  {
    // Titles are left out of the comparison, so renaming a session does not rewrite all its
    // messages; a search replaces them anyway. Not complete, because a session that fails to read
    // below leaves its messages out, and their absence must not count as deletion.
    CatchUpSource chat{"chat messages", "chat:", {}, false, false};
    std::vector<database::ChatSessionRow> sessions;
    if (in.state_db) {
      try {
        sessions = in.state_db->list_chat_sessions();
      } catch (const std::exception& e) {
        lg().warn("Search catch-up: the chat sessions were not read: {}", e.what());
      }
    }
    for (const auto& session : sessions) {
      // Caught for each session, so an unreadable one costs only its own messages.
      try {
        for (const auto& m : in.state_db->list_chat_messages(session.id))
          chat.documents.push_back(chat_document(session, m));
      } catch (const std::exception& e) {
        lg().warn("Search catch-up: the messages of session {} were not read: {}", session.id, e.what());
      }
    }
    sources.push_back(std::move(chat));
  }
  {
    // The one source that may delete. After a failed listing the task list is empty too, and
    // treating that as complete would remove every stored task; the flag tells the two cases
    // apart.
    CatchUpSource tasks{"tasks", "task:", {}, true, in.tasks_complete};
    for (const auto& t : in.tasks) tasks.documents.push_back(task_document(t));
    sources.push_back(std::move(tasks));
  }
  {
    // Never complete: a project whose plans could not be listed is absent from the input, and its
    // stored plans must stay.
    CatchUpSource plans{"plans", "plan:", {}, true, false};
    for (const auto& [path, list] : in.plans) {
      for (const auto& p : list) plans.documents.push_back(plan_document(path, p));
    }
    sources.push_back(std::move(plans));
  }
  {
    // Never complete, as only a limited number of entries is read. With 1,500 stored and the
    // newest 1,000 listed, the other 500 are left alone.
    CatchUpSource changelog{"changelog entries", "changelog:", {}, true, false};
    for (const auto& e : in.changelog) changelog.documents.push_back(changelog_document(e));
    sources.push_back(std::move(changelog));
  }
  std::uint64_t written = 0;
  std::uint64_t removed = 0;
  for (auto& source : sources) {
    // Starts as everything the index holds under the prefix and shrinks as source documents are
    // matched; what is left at the end has no counterpart in the source.
    std::unordered_map<std::string, std::size_t> stored;
    index->for_each_document(source.id_prefix, [&](std::string_view id, std::string_view title, std::string_view body) {
      // Where titles do not count, an empty view stands in for the title. The comparison below
      // must make the same substitution, or every document would look changed.
      stored.emplace(std::string(id), text_digest(source.title_counts ? title : std::string_view(), body));
    });
    std::uint64_t missing = 0;
    std::uint64_t changed = 0;
    for (auto& d : source.documents) {
      const auto it = stored.find(d.id);
      if (it != stored.end()) {
        const bool same =
            it->second == text_digest(source.title_counts ? std::string_view(d.title) : std::string_view(), d.body);
        // Comes after the digest is compared, since erasing ends the iterator, and before the
        // skip, so that unchanged documents leave the map too; otherwise a complete source would
        // have its current documents removed below.
        stored.erase(it);
        if (same) continue;
        ++changed;
      } else {
        ++missing;
      }
      in.engine->index_document(d);
    }
    std::uint64_t gone = 0;
    // With a, b and c stored and a source of a unchanged, b edited and d new, the loop above
    // writes b and d and leaves c in the map. c is removed only if the source is complete.
    if (source.complete) {
      for (const auto& [id, digest] : stored) {
        in.engine->remove_document(id);
        ++gone;
      }
    }
    written += missing + changed;
    removed += gone;
    lg().info("Search catch-up: {} {}: {} missing, {} changed, {} removed", source.documents.size(), source.name,
              missing, changed, gone);
  }
  // One commit covers all sources, writes and removals alike.
  in.engine->force_commit();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  lg().info("Search index caught up: {} documents written, {} removed in {}ms", written, removed, ms.count());
}

// What the rebuild and the catch-up read from the stores, on the calling thread.
RebuildInput read_sources(DaemonState& state, const ListPlans& list_plans) {
  // Each store is optional, and one that fails to read leaves its part empty, so the rest can
  // still be indexed.
  RebuildInput in;
  in.engine = state.search_engine;
  in.state_db = state.state_db;
  in.bus = state.event_bus;
  if (state.task_store) {
    try {
      in.tasks = state.task_store->list_tasks();
      // Reached only when list_tasks returned; a throw leaves the flag false, which keeps the
      // catch-up from deleting tasks.
      in.tasks_complete = true;
    } catch (const std::exception&) {
      in.tasks.clear();
    }
  }
  if (state.changelog_store) {
    try {
      in.changelog = state.changelog_store->list(1000);
    } catch (const std::exception&) {
      in.changelog.clear();
    }
  }
  if (state.project_registry && list_plans) {
    // Held until the loop ends, so list_plans runs for every project while the registry is being
    // read.
    auto registry = state.project_registry->read();
    for (const auto& [id, project] : registry->projects) {
      try {
        // The text form of the path becomes the documents' project_id, while the lister gets the
        // path itself. Both arguments are evaluated before the entry is added, so a throwing
        // lister leaves no half-filled one.
        in.plans.emplace_back(text::utf8_lossy(project.path), list_plans(project.path));
      } catch (const std::exception&) {
        // a project whose plans cannot be listed is left out
      }
    }
  }
  return in;
}

// The title a person knows a chat session by: the one given to it (made
// after its first turn or asked for again), else, while it still has the
// placeholder of its first row, what the sessions list names it by, the
// short form of its first question. None for an unknown session.
std::optional<std::string> session_title(database::StateDatabase& db, const std::string& session_id) {
  auto row = db.get_chat_session(session_id);
  if (!row) return std::nullopt;
  // The placeholder is "Session " and the first eight characters of the id: for 3f9a1c22-77 it is
  // "Session 3f9a1c22". An id shorter than eight is used whole. Any other non-empty title is taken
  // as given, without reading the messages.
  if (!row->title.empty() && row->title != fmt::format("Session {}", session_id.substr(0, 8))) return row->title;
  for (const auto& m : db.list_chat_messages(session_id)) {
    if (m.sender != "user") continue;
    std::string title = utils::title_generator::fallback_title(m.content);
    if (!title.empty()) return title;
    // Only the first user message is tried. If it yields no title, later ones are not looked at
    // and the placeholder is returned below.
    break;
  }
  return row->title.empty() ? std::nullopt : std::optional<std::string>(row->title);
}

// The answer to a search whose index failed: the hits would miss every
// record it keeps, and an empty list would read as "nothing found".
protocol::WsResponse search_failure(const std::vector<std::string>& failures) {
  std::string text;
  for (const auto& f : failures) {
    if (!text.empty()) text += "; ";
    text += f;
  }
  // Raises a first letter from a to z only, so {"index is locked", "timed out"} becomes "Index is
  // locked; timed out". The bytes of a multi-byte UTF-8 character fall outside that range and are
  // left whole.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return protocol::error_response(502, std::move(text), true);
}

}  // namespace

// Checks the form, then the digits, then the calendar, and counts seconds from whole days plus the
// time of day. "2024-05-01 12:00:00" is day 19,844, so the result is 19,844 * 86,400 + 43,200 =
// 1,714,564,800.
std::optional<std::int64_t> sql_time_seconds(std::string_view s) {
  // The length is tested first, which keeps every fixed position read here and below within the
  // text.
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  // Takes digits only, so a sign or a blank inside a field is refused. Fields have at most four
  // digits, so the int cannot overflow.
  auto num = [&](std::size_t at, std::size_t len, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, se)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // Refuses dates that have the right form but do not exist, such as 2023-02-29, and also hour 24
  // and second 60.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  const auto days = std::chrono::sys_days(ymd).time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(days).count() + h * 3600 + mi * 60 + se;
}

std::string chat_document_id(std::string_view session_id, std::int64_t message_id) {
  return fmt::format("chat:{}:{}", session_id, message_id);
}

void remove_chat_documents(std::shared_ptr<SearchEngine> engine, std::string session_id,
                           std::vector<std::int64_t> message_ids) {
  if (!engine || message_ids.empty()) return;
  try {
    // The task owns its copy of the ids and a share of the engine, so the caller may drop both as
    // soon as this returns.
    runtime::blocking_pool().submit([engine, session_id = std::move(session_id), ids = std::move(message_ids)] {
      for (const std::int64_t id : ids) engine->remove_document(chat_document_id(session_id, id));
    });
  } catch (const std::exception& e) {
    lg().warn("The search documents of session {} were not removed: {}", session_id, e.what());
  }
}

void index_chat_message(std::shared_ptr<SearchEngine> engine, std::shared_ptr<database::StateDatabase> db,
                        database::ChatMessageRow message) {
  if (!engine || !db) return;
  // Copied before the message moves into the task, because the outer handler still names the
  // session when the task cannot be queued.
  const std::string session_id = message.session_id;
  try {
    runtime::blocking_pool().submit([engine, db, message = std::move(message)] {
      // Handles what fails on the pool thread, which the outer handler cannot catch: by then the
      // caller has usually gone on.
      try {
        database::ChatSessionRow session;
        if (auto row = db->get_chat_session(message.session_id)) session = std::move(*row);
        // Set even when the session has no row, in which case title and project stay blank. The
        // document id is built from it and must equal the one remove_chat_documents makes for the
        // same message.
        session.id = message.session_id;
        engine->index_document(chat_document(session, message));
      } catch (const std::exception& e) {
        lg().warn("Message {} of session {} was not indexed: {}", message.message_id, message.session_id, e.what());
      }
    });
  } catch (const std::exception& e) {
    lg().warn("A message of session {} was not indexed: {}", session_id, e.what());
  }
}

// Reads the session's id, title and project path, so a caller with no stored row must at least
// fill in the id. The title is a snapshot of the moment of writing.
SearchDocument chat_document(const database::ChatSessionRow& session, const database::ChatMessageRow& message) {
  SearchDocument d;
  d.id = chat_document_id(session.id, message.message_id);
  d.category = SearchCategory::chat;
  d.title = session.title;
  d.body = message.content;
  d.project_id = session.project_path;
  d.entity_id = session.id;
  d.sub_id = std::to_string(message.message_id);
  d.screen = "chat";
  d.metadata_json = compact_object({{"sender", message.sender}});
  // A created_at in any other form leaves the document without a time rather than failing it.
  d.timestamp = sql_time_seconds(message.created_at);
  return d;
}

SearchDocument changelog_document(const persistence::ChangelogRecord& entry) {
  SearchDocument d;
  d.id = "changelog:" + entry.id;
  d.category = SearchCategory::changelog;
  // what a person reads of the entry: its words, and the whole of the texts
  // it carries (an agent's message or report), never its stored record
  d.title = persistence::changelog_event_words(entry.event);
  const persistence::ChangelogEventType& e = entry.event;
  // (a report's Markdown as its plain lines: the hit's context shows them)
  for (const std::string* said : {&e.message, &e.summary, &e.title, &e.path, &e.project_path, &e.name}) {
    for (std::string_view line : text::split_lines(*said)) {
      std::string plain = text::plain_line(line, line.size() + 1);
      // Lines that come out empty are dropped, so the body has no blank lines. A message of
      // "Done", an empty line and "Two files" with the title "Build" gives the three lines Done,
      // Two files, Build.
      if (plain.empty()) continue;
      if (!d.body.empty()) d.body += "\n";
      d.body += plain;
    }
  }
  // An entry that carries none of these texts repeats its title as its body, so the body is empty
  // only when the title is too.
  if (d.body.empty()) d.body = d.title;
  d.entity_id = entry.id;
  d.screen = "changelog";
  d.metadata_json = "{}";
  d.timestamp = unix_seconds(entry.created_at);
  return d;
}

// Leaves the timestamp unset, since a PlanEntry carries no time.
SearchDocument plan_document(const std::string& project_path, const PlanEntry& plan) {
  SearchDocument d;
  d.id = "plan:" + plan.id;
  d.category = SearchCategory::plan;
  d.title = plan.name;
  d.body = plan.content;
  d.project_id = project_path;
  d.entity_id = plan.id;
  d.screen = "plans";
  d.metadata_json = compact_object({{"plan_type", plan.plan_type}, {"status", plan.status}});
  return d;
}

// The returned function captures nothing, so it can be copied to another thread. It copies each
// plan's fields and turns type and status into text. A failure to list passes through to
// read_sources, which leaves that project out.
ListPlans plan_store_lister() {
  return [](const std::filesystem::path& project) {
    std::vector<PlanEntry> out;
    for (const plans::Plan& p : plans::list_plans(project)) {
      out.push_back(PlanEntry{p.id, p.name, p.content, std::string(plans::to_string(p.plan_type)),
                              std::string(plans::to_string(p.status))});
    }
    return out;
  };
}

protocol::WsResponse handle_hybrid_search(const protocol::HybridSearchData& data, DaemonState& state) {
  protocol::HybridSearchResultsData out;
  out.query = data.query;
  // A blank query, or a daemon without an engine, is answered with an empty result that echoes the
  // query, not with an error.
  if (text::trim_unicode_whitespace(data.query).empty() || !state.search_engine) {
    return protocol::WsResponse{{protocol::ResponseKind::HybridSearchResults, std::move(out)}};
  }
  SearchQuery q;
  q.text = data.query;
  if (data.categories) {
    // A list that was sent stays a filter even when none of its names is known: {"chat", "foo"}
    // searches chats, while {"foo"} leaves an empty list, for which the full-text index gives no
    // hits. Only a request without categories goes unfiltered.
    q.categories.emplace();
    for (const auto& name : *data.categories) {
      if (auto c = parse_search_category(name)) q.categories->push_back(*c);
    }
  }
  q.project_id = data.project_id;
  q.max_results = data.max_results.value_or(20);
  SearchOutcome outcome = state.search_engine->search(q);
  if (!outcome.index_failures.empty()) return search_failure(outcome.index_failures);
  // a chat document keeps the title its session had when it was written:
  // the hit takes the session's title of now
  std::unordered_map<std::string, std::optional<std::string>> titles;
  auto current_title = [&](const std::string& session_id) -> const std::optional<std::string>& {
    // The entry is made before the lookup, so a missing title or a failed read is remembered as
    // well: ten hits from one session cost one lookup. The returned reference stays valid as the
    // map grows, because unordered_map does not move its elements.
    auto [it, fresh] = titles.try_emplace(session_id);
    if (fresh && state.state_db) {
      try {
        it->second = session_title(*state.state_db, session_id);
      } catch (const std::exception& e) {
        lg().warn("The title of session {} was not read: {}", session_id, e.what());
      }
    }
    return it->second;
  };
  out.query = std::move(outcome.query);
  for (auto& h : outcome.hits) {
    // Must run before the fields are moved into info below, as it reads the entity id and replaces
    // the title. When no current title is found, the hit keeps the one it was indexed with.
    if (h.category == SearchCategory::chat && h.deep_link.entity_id) {
      if (const auto& title = current_title(*h.deep_link.entity_id)) h.title = *title;
    }
    protocol::SearchHitInfo info;
    info.id = std::move(h.id);
    info.category = std::string(category_name(h.category));
    info.title = std::move(h.title);
    info.snippet = std::move(h.snippet);
    info.score = h.score;
    info.screen = std::move(h.deep_link.screen);
    info.entity_id = std::move(h.deep_link.entity_id);
    info.sub_id = std::move(h.deep_link.sub_id);
    // Null metadata leaves the field of the answer unset.
    if (!h.metadata.is_null()) info.metadata = std::move(h.metadata);
    info.timestamp = std::move(h.timestamp);
    out.results.push_back(std::move(info));
  }
  out.total_count = outcome.total_count;
  out.latency_ms = outcome.latency_ms;
  for (SearchCategory c : outcome.categories_found) out.categories_found.emplace_back(category_name(c));
  return protocol::WsResponse{{protocol::ResponseKind::HybridSearchResults, std::move(out)}};
}

protocol::WsResponse handle_get_search_stats(DaemonState& state) {
  SearchStats s;
  // Without an engine the answer carries a default SearchStats.
  if (state.search_engine) s = state.search_engine->stats();
  return protocol::WsResponse{{protocol::ResponseKind::SearchStatsResult,
                               protocol::SearchStatsResultData{s.indexed_documents, s.index_size_bytes}}};
}

protocol::WsResponse handle_rebuild_search_index(DaemonState& state, const ListPlans& list_plans) {
  // Reads the stores before anything is queued, so the request waits for tasks, changelog and
  // plans but not for the chats or the indexing.
  RebuildInput in = read_sources(state, list_plans);
  if (in.engine) {
    // The lambda is mutable so that it can move the records on instead of copying them. It catches
    // its own errors, as the result of the task is not looked at here.
    runtime::blocking_pool().submit([in = std::move(in)]() mutable {
      try {
        rebuild_search_index(std::move(in));
      } catch (const std::exception& e) {
        lg().warn("Search rebuild failed: {}", e.what());
      }
    });
  }
  return protocol::ok_response("Search index rebuild started");
}

std::future<void> spawn_index_check(std::shared_ptr<DaemonState> state, ListPlans list_plans,
                                    std::chrono::milliseconds delay) {
  const auto setting = text::env_whole_number(kIndexCheckDelayVariable, 0, 600'000);
  // An unset or rejected setting keeps the caller's delay; a rejected one is also logged below.
  if (setting.value) delay = std::chrono::milliseconds(*setting.value);
  if (setting.rejected) {
    lg().warn("Ignoring {}='{}': expected whole milliseconds up to 600000", kIndexCheckDelayVariable, *setting.rejected);
  }
  // The async policy gives the check its own thread, and the destructor of such a future waits for
  // that thread. A caller that drops the future would therefore block for the delay and the check.
  return std::async(std::launch::async, [state = std::move(state), list_plans = std::move(list_plans), delay] {
    {
      const std::stop_token stop = state->shutdown_token->stop_token();
      std::mutex mutex;
      std::condition_variable_any woken;
      std::unique_lock lock(mutex);
      // The predicate is always false, so a spurious wake-up does not end the wait: only the full
      // delay or a stop does. The return value is false in both cases, which is why the token is
      // asked afterwards. Mutex and condition are local and guard no data; the timed wait simply
      // requires them.
      woken.wait_for(lock, stop, delay, [] { return false; });
      if (stop.stop_requested()) return;
    }
    if (!state->search_engine) return;
    const SearchStats s = state->search_engine->stats();
    // One document is enough to choose the catch-up. An index left partly filled by an interrupted
    // rebuild is completed this way, as its absent records are found missing.
    if (s.indexed_documents > 0) {
      main_lg().info("Search index contains {} documents", s.indexed_documents);
      // this thread is already off the request path: the catch-up runs here
      try {
        catch_up_search_index(read_sources(*state, list_plans));
      } catch (const std::exception& e) {
        lg().warn("Search catch-up failed: {}", e.what());
      }
      return;
    }
    main_lg().info("Search index is empty — triggering background rebuild");
    // Reads the sources on this thread but queues the indexing on the blocking pool, so the
    // returned future can be ready before the rebuild has finished.
    handle_rebuild_search_index(*state, list_plans);
  });
}

}  // namespace corvanta::daemon::search
