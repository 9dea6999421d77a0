#pragma once
// Helpers of the state-database tests: a second, plain connection to look
// at a file as SQLite sees it, and the schema dump compared with the golden file.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvanta::database::testing {

// A connection of its own to `path`, foreign keys on as the handle has them.
inline SQLite::Database raw(const std::filesystem::path& path) {
  // Without OPEN_CREATE a missing file makes the constructor throw, where it would otherwise leave
  // a new empty database behind.
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
  db.exec("PRAGMA foreign_keys=ON");
  return db;
}

inline std::vector<std::string> strings(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement q(db, sql);
  std::vector<std::string> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

// Throws when schema_version does not exist, because preparing the SELECT already fails;
// version_rows_or_none() looks for the table first.
inline std::vector<long long> version_rows(const std::filesystem::path& path) {
  SQLite::Database db = raw(path);
  SQLite::Statement q(db, "SELECT version FROM schema_version ORDER BY version");
  std::vector<long long> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getInt64());
  return out;
}

// The version rows, none when the version table is not there.
inline std::vector<long long> version_rows_or_none(const std::filesystem::path& path) {
  SQLite::Database db = raw(path);
  if (strings(db, "SELECT name FROM sqlite_master WHERE name = 'schema_version'").empty()) return {};
  return version_rows(path);
}

inline bool has_table(const std::filesystem::path& path, const std::string& table) {
  SQLite::Database db = raw(path);
  SQLite::Statement q(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  q.bind(1, table);
  return q.executeStep();
}

inline bool has_column(const std::filesystem::path& path, const std::string& table, const std::string& column) {
  SQLite::Database db = raw(path);
  SQLite::Statement q(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  q.bind(1, table);
  q.bind(2, column);
  return q.executeStep();
}

// Tables (columns, foreign keys, indexes) and triggers, one fact a line,
// sorted, in the golden file's form.
inline std::string schema_dump(const std::filesystem::path& path) {
  SQLite::Database db = raw(path);
  // the full-text table's own shadow tables are FTS5's business
  const std::vector<std::string> tables =
      strings(db,
              "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
              "AND name NOT LIKE 'chat_messages_fts_%' ORDER BY name");
  std::vector<std::string> columns, keys, indexes, triggers;
  for (const std::string& t : tables) {
    // A missing default becomes empty text. For a table t, `id INTEGER PRIMARY KEY` as first
    // column gives "column t|0|id|INTEGER|0||1".
    SQLite::Statement c(db,
                        "SELECT cid, name, type, \"notnull\", ifnull(dflt_value, ''), pk FROM pragma_table_info(?1)");
    c.bind(1, t);
    while (c.executeStep()) {
      columns.push_back("column " + t + "|" + c.getColumn(0).getString() + "|" + c.getColumn(1).getString() + "|" +
                        c.getColumn(2).getString() + "|" + c.getColumn(3).getString() + "|" +
                        c.getColumn(4).getString() + "|" + c.getColumn(5).getString());
    }
    SQLite::Statement f(db, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?1)");
    f.bind(1, t);
    while (f.executeStep()) {
      keys.push_back("foreign_key " + t + "|" + f.getColumn(0).getString() + "|" + f.getColumn(1).getString() + "|" +
                     f.getColumn(2).getString() + "|" + f.getColumn(3).getString());
    }
    SQLite::Statement i(db, "SELECT name, \"unique\", origin FROM pragma_index_list(?1)");
    i.bind(1, t);
    while (i.executeStep()) {
      const std::string name = i.getColumn(0).getString();
      const std::string origin = i.getColumn(2).getString();
      // index_xinfo also lists the columns SQLite appends to find the row, with key 0; the filter
      // keeps the indexed ones, and seqno keeps their order, which is part of what the index
      // means.
      SQLite::Statement x(db, "SELECT name, \"desc\" FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno");
      x.bind(1, name);
      std::string cols;
      while (x.executeStep()) {
        if (!cols.empty()) cols += ",";
        cols += x.getColumn(0).getString();
        if (x.getColumn(1).getInt() != 0) cols += " DESC";
      }
      // Only an index from CREATE INDEX (origin "c") shows its name; those behind UNIQUE and
      // PRIMARY KEY have names SQLite makes up.
      indexes.push_back("index " + t + "|" + origin + "|" + (origin == "c" ? name : "") + "|" +
                        i.getColumn(1).getString() + "|" + cols);
    }
  }
  for (const std::string& g :
       strings(db, "SELECT name || '|' || tbl_name FROM sqlite_master WHERE type = 'trigger' ORDER BY name")) {
    triggers.push_back("trigger " + g);
  }
  // Keys and indexes come in SQLite's own listing order and need sorting. Columns stay in declared
  // order within tables sorted by name, and triggers are sorted by their query.
  std::sort(keys.begin(), keys.end());
  std::sort(indexes.begin(), indexes.end());
  std::string out;
  for (const auto* part : {&columns, &keys, &indexes, &triggers}) {
    for (const std::string& line : *part) out += line + "\n";
  }
  return out;
}

}  // namespace corvanta::database::testing
