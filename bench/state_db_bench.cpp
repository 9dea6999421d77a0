// The state database's two hot paths: saving a streamed assistant message
// (rewritten many times per turn) and the chat search over 100,000 messages.
// Baselines, in the same process: the same saves under each journal mode
// (see BM_StreamedMessageSaves), and the search as a substring scan
// without the full-text index. And a new file as a first start makes it,
// against the floor: the schema it ends with, run as one script in one
// transaction.

#include <benchmark/benchmark.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <filesystem>
#include <memory>
#include <string>

#include "corvanta/database/state_database.h"
#include "corvanta/testkit/temp.h"

namespace {

using corvanta::database::StateDatabase;

// One turn: the partial message is inserted, rewritten as 32 chunks arrive,
// then finalised, each in a transaction of its own as the daemon's saves
// are. Items processed = saves (inserts, rewrites and the final one). The
// file is made by the state database; the saves run on a connection of
// their own with the journal under comparison: the rollback journal with
// synchronous FULL (the state database's mode), write-ahead logging with
// FULL, and write-ahead logging with NORMAL (a commit is in the log before
// it returns, so kill -9 loses none; only a power cut may lose the last
// commits, never the file).
void BM_StreamedMessageSaves(benchmark::State& state) {
  struct Mode {
    const char* journal;
    const char* synchronous;
    const char* label;
  };
  static constexpr Mode kModes[] = {{"DELETE", "FULL", "rollback journal, synchronous FULL (as shipped)"},
                                    {"WAL", "FULL", "write-ahead log, synchronous FULL"},
                                    {"WAL", "NORMAL", "write-ahead log, synchronous NORMAL"}};
  const Mode& mode = kModes[state.range(0)];
  corvanta::testkit::TempDir dir{"corvanta-bench"};
  StateDatabase::open(dir / "state.db")->ensure_chat_session("s");
  SQLite::Database c((dir / "state.db").string(), SQLite::OPEN_READWRITE);
  c.exec(std::string("PRAGMA journal_mode=") + mode.journal);
  c.exec(std::string("PRAGMA synchronous=") + mode.synchronous);
  std::int64_t number = 0;
  const std::string chunk = "Some streamed words of the assistant's answer, a line at a time.\n";
  auto save = [&](const char* sql, const std::string& content, int partial) {
    SQLite::Transaction tx(c, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement q(c, sql);
    q.bind(1, content);
    q.bind(2, "s");
    q.bind(3, number);
    q.bind(4, partial);
    q.exec();
    tx.commit();
  };
  for (auto _ : state) {
    ++number;
    save(
        "INSERT INTO chat_messages (content, session_id, message_id, is_partial, sender, created_at) "
        "VALUES (?1, ?2, ?3, ?4, 'assistant', '2026-01-01T00:00:00Z')",
        "", 1);
    std::string content;
    for (int i = 0; i < 32; ++i) {
      content += chunk;
      save("UPDATE chat_messages SET content = ?1, is_partial = ?4 WHERE session_id = ?2 AND message_id = ?3", content,
           1);
    }
    save("UPDATE chat_messages SET content = ?1, is_partial = ?4 WHERE session_id = ?2 AND message_id = ?3", content, 0);
  }
  state.SetItemsProcessed(state.iterations() * 34);
  state.SetLabel(mode.label);
}
BENCHMARK(BM_StreamedMessageSaves)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5);

// 100,000 messages over 100 sessions; one word in 1% of them.
struct SearchCorpus {
  corvanta::testkit::TempDir dir{"corvanta-bench"};
  std::shared_ptr<StateDatabase> db;
  SearchCorpus() {
    db = StateDatabase::open(dir / "state.db");
    db->transaction([](SQLite::Database& c) {
      SQLite::Statement s(c, "INSERT INTO chat_sessions (id, title, project_path) VALUES (?1, ?1, '/p')");
      for (int i = 0; i < 100; ++i) {
        s.bind(1, "session-" + std::to_string(i));
        s.exec();
        s.reset();
      }
      SQLite::Statement m(c,
                          "INSERT INTO chat_messages (session_id, message_id, sender, content, created_at) "
                          "VALUES (?1, ?2, 'user', ?3, '2026-01-01')");
      static const char* words[] = {"build", "the",   "parser", "test",   "daemon", "socket", "error", "value",
                                    "index", "query", "token",  "window", "file",   "path",   "check", "answer"};
      for (int i = 0; i < 100000; ++i) {
        std::string text;
        for (int w = 0; w < 40; ++w) {
          text += words[(i * 7 + w * 13) % 16];
          text += ' ';
        }
        if (i % 100 == 0) text += "lighthouse";
        m.bind(1, "session-" + std::to_string(i % 100));
        m.bind(2, static_cast<std::int64_t>(i));
        m.bind(3, text);
        m.exec();
        m.reset();
      }
    });
  }
};

SearchCorpus& corpus() {
  static SearchCorpus c;
  return c;
}

void BM_ChatSearch(benchmark::State& state) {
  auto& db = *corpus().db;
  for (auto _ : state) {
    auto hits = db.search_chat_messages(state.range(0) ? "lighthouse" : "parser socket", std::nullopt, 20);
    benchmark::DoNotOptimize(hits);
  }
  state.SetLabel(state.range(0) ? "rare word (1%)" : "two common words");
}
BENCHMARK(BM_ChatSearch)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Baseline: the same rare word found as the substring fallback finds it, by
// scanning every message (newest first, so the scan cannot stop early).
void BM_ChatSearchSubstringScan(benchmark::State& state) {
  auto& db = *corpus().db;
  for (auto _ : state) {
    std::size_t n = 0;
    db.transaction([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "SELECT m.session_id, m.content FROM chat_messages m JOIN chat_sessions s ON s.id = "
                          "m.session_id WHERE m.content LIKE '%lighthouse%' AND s.is_archived = 0 "
                          "ORDER BY m.created_at DESC LIMIT 20");
      while (q.executeStep()) ++n;
    });
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ChatSearchSubstringScan)->Unit(benchmark::kMicrosecond);

// A new state.db, opened and migrated, as at a first start.
void BM_NewFileOpenedAndMigrated(benchmark::State& state) {
  corvanta::testkit::TempDir dir{"corvanta-bench"};
  int n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(StateDatabase::open(dir / ("new-" + std::to_string(n++) + ".db")));
}
BENCHMARK(BM_NewFileOpenedAndMigrated)->Unit(benchmark::kMillisecond);

// The floor: the schema a migrated file ends with, as one script in one
// transaction on a plain connection.
void BM_NewFileFromItsFinalSchema(benchmark::State& state) {
  corvanta::testkit::TempDir dir{"corvanta-bench"};
  std::string script;
  {
    (void)StateDatabase::open(dir / "made.db");
    SQLite::Database made((dir / "made.db").string(), SQLite::OPEN_READONLY);
    // full-text tables make their shadow tables (named in quotes) themselves
    SQLite::Statement q(made,
                        "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
                        "AND sql NOT LIKE 'CREATE TABLE ''%'");
    while (q.executeStep()) script += q.getColumn(0).getString() + ";\n";
  }
  int n = 0;
  for (auto _ : state) {
    SQLite::Database db((dir / ("floor-" + std::to_string(n++) + ".db")).string(),
                        SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("BEGIN IMMEDIATE");
    db.exec(script);
    db.exec("COMMIT");
  }
}
BENCHMARK(BM_NewFileFromItsFinalSchema)->Unit(benchmark::kMillisecond);

}  // namespace
