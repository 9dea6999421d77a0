// Build step: the scripts that make a new state.db and a new
// orchestration.db at once. Each database's steps are run here, at build
// time, into a file of their own; what the file ends with (its tables,
// indexes and triggers as SQLite stored them, and every row the steps
// wrote, the version row among them) is written out as one script. A first
// start runs that script instead of the steps: every column the steps add
// to a table made earlier rewrites the table's text and makes SQLite parse
// the whole schema again, about 30 times for state.db, which made a new
// file cost twice what its final schema does.
//
// Before writing, the script is run into a second file and both files are
// compared, catalogue and rows: a script that would make anything else
// fails the build.
//
//   new_file_scripts STATE_OUT.cpp ORCHESTRATION_OUT.cpp

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvanta/sqlite/sqlite.h"
#include "database/schema.h"
#include "persistence/schema.h"

namespace {

namespace fs = std::filesystem;
using namespace corvanta;

SQLite::Database open(const fs::path& path) {
  sqlite::ConnectionOptions options;
  options.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  return sqlite::open_connection(path, options);
}

std::vector<std::string> column(SQLite::Database& db, const std::string& sql) {
  std::vector<std::string> out;
  SQLite::Statement q(db, sql);
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

std::string quoted_name(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

struct Table {
  std::string name;
  bool without_rowid = false;
};

// Ordinary and shadow tables (a full-text table's own), not virtual ones:
// their rows live in their shadow tables.
std::vector<Table> tables_with_rows(SQLite::Database& db) {
  std::vector<Table> out;
  SQLite::Statement q(db,
                      "SELECT name, wr FROM pragma_table_list WHERE schema = 'main' AND type IN ('table', 'shadow') "
                      "AND name NOT IN ('sqlite_schema', 'sqlite_master') ORDER BY name");
  while (q.executeStep()) out.push_back({q.getColumn(0).getString(), q.getColumn(1).getInt() != 0});
  return out;
}

// Whether a column's default is worked out when a row is written (the
// time, say) rather than a constant: the script leaves such a column to
// its default, so that a first start stores its own time, not the build's.
bool default_of_the_moment(const std::string& declared) {
  std::string upper;
  for (char c : declared) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find('(') != std::string::npos || upper.find("CURRENT_") != std::string::npos;
}

// Every row of `t` as one INSERT OR REPLACE each, rowid included where the
// table has one (a shadow table's first rows are written when it is made);
// columns whose default is of the moment are left out.
std::vector<std::string> row_statements(SQLite::Database& db, const Table& t) {
  std::vector<std::string> columns;
  {
    SQLite::Statement info(db, "SELECT name, ifnull(dflt_value, '') FROM pragma_table_info(?1)");
    info.bind(1, t.name);
    while (info.executeStep()) {
      if (!default_of_the_moment(info.getColumn(1).getString())) columns.push_back(info.getColumn(0).getString());
    }
  }
  if (!t.without_rowid) columns.insert(columns.begin(), "rowid");
  std::string names, values;
  for (const std::string& c : columns) {
    if (!names.empty()) {
      names += ", ";
      values += " || ', ' || ";
    }
    names += quoted_name(c);
    values += "quote(" + quoted_name(c) + ")";
  }
  return column(db, "SELECT 'INSERT OR REPLACE INTO " + quoted_name(t.name) + " (" + names + ") VALUES (' || " +
                        values + " || ');' FROM " + quoted_name(t.name) + " ORDER BY 1");
}

// What the steps left in the file: its objects in the order SQLite made
// them, triggers last so that the rows written before them fire none,
// each table's rows between.
std::string script_of(SQLite::Database& db) {
  std::vector<std::string> shadows =
      column(db, "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'shadow'");
  std::string objects, triggers, rows;
  SQLite::Statement q(db, "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid");
  while (q.executeStep()) {
    const std::string type = q.getColumn(0).getString();
    const std::string name = q.getColumn(1).getString();
    // made by SQLite itself with the first AUTOINCREMENT table, or by
    // their full-text table
    if (name == "sqlite_sequence") continue;
    if (std::find(shadows.begin(), shadows.end(), name) != shadows.end()) continue;
    (type == "trigger" ? triggers : objects) += q.getColumn(2).getString() + ";\n";
  }
  for (const Table& t : tables_with_rows(db)) {
    for (const std::string& row : row_statements(db, t)) rows += row + "\n";
  }
  return objects + rows + triggers;
}

// The catalogue and every row, for comparing two files. Columns whose
// default is of the moment are left out: the two files are made at two
// moments, and on a loaded machine more than a second apart (the catalogue
// already says both fill such a column the same way).
std::vector<std::string> contents(SQLite::Database& db) {
  std::vector<std::string> out = column(
      db, "SELECT type || '|' || name || '|' || tbl_name || '|' || ifnull(sql, '') FROM sqlite_master ORDER BY 1");
  for (const Table& t : tables_with_rows(db)) {
    out.push_back("table " + t.name);
    for (std::string& row : row_statements(db, t)) out.push_back(std::move(row));
  }
  return out;
}

std::string c_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n\"\n    \""; break;
      default: out += c;
    }
  }
  return out + "\"";
}

void write_source(const fs::path& out, const std::string& ns, const std::string& script) {
  const fs::path temporary = out.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << "// Made at build time from the migration steps; do not edit.\n"
         << "#include <string_view>\n\n"
         << "namespace " << ns << " {\n\n"
         << "std::string_view new_file_script() {\n"
         << "  static constexpr char kScript[] =\n    " << c_string(script) << ";\n"
         << "  return {kScript, sizeof kScript - 1};\n"
         << "}\n\n"
         << "}  // namespace " << ns << "\n";
    if (!file) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, out);
}

// The script of `steps`, or nullopt when the file it makes differs from
// the one the steps make.
std::optional<std::string> checked_script(const fs::path& folder, const std::string& name,
                                          std::span<const sqlite::Migration> steps, const std::string& version_table) {
  std::error_code ignored;
  fs::remove(folder / (name + ".steps"), ignored);
  fs::remove(folder / (name + ".script"), ignored);
  std::string script;
  std::vector<std::string> expected;
  {
    SQLite::Database stepped = open(folder / (name + ".steps"));
    sqlite::MigrationOptions options;
    options.version_table = version_table;
    sqlite::migrate(stepped, steps, options);
    script = script_of(stepped);
    expected = contents(stepped);
  }
  SQLite::Database scripted = open(folder / (name + ".script"));
  scripted.exec("BEGIN IMMEDIATE");
  scripted.exec(script);
  scripted.exec("COMMIT");
  if (contents(scripted) != expected) return std::nullopt;
  return script;
}

void make(const fs::path& folder, const std::string& name, std::span<const sqlite::Migration> steps,
          const std::string& version_table, const fs::path& out, const std::string& ns) {
  auto script = checked_script(folder, name, steps, version_table);
  if (!script)
    throw std::runtime_error("the script of " + name + " makes a file that differs from the one its steps make");
  write_source(out, ns, *script);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: new_file_scripts STATE_OUT.cpp ORCHESTRATION_OUT.cpp\n";
    return 2;
  }
  std::string pattern = (fs::temp_directory_path() / "corvanta-new-file-scripts-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path folder = pattern;
  int status = 0;
  try {
    make(folder, "state", database::migrations(), "schema_version", argv[1], "corvanta::database");
    make(folder, "orchestration", persistence::orchestration_migrations(), "orchestration_schema_version", argv[2],
         "corvanta::persistence");
  } catch (const std::exception& e) {
    std::cerr << "new_file_scripts: " << e.what() << "\n";
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return status;
}
