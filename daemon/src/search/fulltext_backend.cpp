#include "search/fulltext_backend.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "corvanta/files/private.h"
#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"
#include "corvanta/redaction/secret_values.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/sqlite/sqlite.h"
#include "corvanta/text/rfc3339.h"
#include "search/query.h"
#include "search/text.h"

namespace corvanta::daemon::search {

namespace fs = std::filesystem;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::search::fulltext_backend"); }

constexpr std::string_view kFingerprint =
    "corvanta-search 1: documents(id unique, category, title, body, project_id, entity_id, sub_id, screen, "
    "metadata_json, timestamp); fts5(title, body) external content; tokenizer letters-digits icu-lower <40; "
    "rank bm25 per field k1=1.2 b=0.75 title 2.0 body 1.0";

// ---- tokenizer -----------------------------------------------------------

int tokenizer_create(void*, const char**, int, Fts5Tokenizer** out) {
  static int instance = 0;
  *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
  return SQLITE_OK;
}

void tokenizer_delete(Fts5Tokenizer*) {}

int tokenizer_tokenize(Fts5Tokenizer*, void* ctx, int, const char* text, int n,
                       int (*token)(void*, int, const char*, int, int, int)) {
  int rc = SQLITE_OK;
  try {
    tokenize(std::string_view(text, static_cast<std::size_t>(n > 0 ? n : 0)),
             [&](std::string_view t, std::size_t b, std::size_t e) {
               rc = token(ctx, 0, t.data(), static_cast<int>(t.size()), static_cast<int>(b), static_cast<int>(e));
               return rc == SQLITE_OK;
             });
  } catch (...) {
    return SQLITE_NOMEM;
  }
  return rc;
}

// ---- rank: BM25 per field, summed with the fields' boosts -----------------

constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
constexpr std::array<double, 2> kBoost{2.0, 1.0};  // title, body

// The best `limit` rows seen so far in one query, by score and then by the
// lower rowid (the order the search's ORDER BY gives), worst first.
class BestRows {
 public:
  explicit BestRows(std::size_t limit) : limit_(limit) { heap_.reserve(limit); }
  // Whether a row whose score is at most `bound` could still be among them.
  bool may_enter(double bound, sqlite3_int64 rowid) const {
    if (heap_.size() < limit_) return true;
    const Row& worst = heap_.front();
    return bound > worst.score || (bound == worst.score && rowid < worst.rowid);
  }
  void add(double score, sqlite3_int64 rowid) {
    if (limit_ == 0) return;
    const Row row{score, rowid};
    if (heap_.size() < limit_) {
      heap_.push_back(row);
      std::push_heap(heap_.begin(), heap_.end(), better);
    } else if (better(row, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), better);
      heap_.back() = row;
      std::push_heap(heap_.begin(), heap_.end(), better);
    }
  }

  struct Row {
    double score;
    sqlite3_int64 rowid;
  };
  // The rows kept, in no order.
  const std::vector<Row>& rows() const { return heap_; }
  // The rows kept, best first.
  std::vector<Row> best_first() const {
    std::vector<Row> sorted = heap_;
    std::sort(sorted.begin(), sorted.end(), better);
    return sorted;
  }

 private:
  // as the "less" of the heap, so that its top is the worst row
  static bool better(const Row& a, const Row& b) {
    return a.score > b.score || (a.score == b.score && a.rowid < b.rowid);
  }
  std::size_t limit_;
  std::vector<Row> heap_;
};

struct QueryStats {
  std::array<double, 2> avg_length{0, 0};
  std::vector<std::array<double, 2>> idf;  // per phrase and field
  std::optional<BestRows> best;            // corvanta_rank_top only
  sqlite3_int64 last_rowid = 0;            // the row scored last, and its score
  std::optional<double> last_score;
};

int count_phrase_fields(const Fts5ExtensionApi* api, Fts5Context* ctx, void* user) {
  auto* df = static_cast<std::array<std::int64_t, 2>*>(user);
  Fts5PhraseIter iter;
  int col = -1;
  if (api->xPhraseFirstColumn(ctx, 0, &iter, &col) != SQLITE_OK) return SQLITE_OK;
  std::array<bool, 2> seen{false, false};
  while (col >= 0) {
    if (col < 2) seen[static_cast<std::size_t>(col)] = true;
    api->xPhraseNextColumn(ctx, &iter, &col);
  }
  for (std::size_t c = 0; c < 2; ++c) (*df)[c] += seen[c] ? 1 : 0;
  return SQLITE_OK;
}

// The index's documents and each field's average length, into `stats`.
sqlite3_int64 set_average_lengths(const Fts5ExtensionApi* api, Fts5Context* ctx, QueryStats& stats) {
  sqlite3_int64 rows = 0;
  if (api->xRowCount(ctx, &rows) != SQLITE_OK) rows = 0;
  for (int c = 0; c < 2; ++c) {
    sqlite3_int64 total = 0;
    if (api->xColumnTotalSize(ctx, c, &total) != SQLITE_OK) total = 0;
    stats.avg_length[static_cast<std::size_t>(c)] = rows > 0 ? static_cast<double>(total) / rows : 0.0;
  }
  return rows;
}

// A phrase's weight in each field, from the documents that hold it there.
std::array<double, 2> idf_of(sqlite3_int64 rows, const std::array<std::int64_t, 2>& df) {
  std::array<double, 2> idf{0, 0};
  for (std::size_t c = 0; c < 2; ++c) {
    const double d = static_cast<double>(df[c]);
    idf[c] = std::log(1.0 + (static_cast<double>(rows) - d + 0.5) / (d + 0.5));
  }
  return idf;
}

// The query's statistics, computed on its first row and kept for the rest;
// null when they cannot be stored (the result is then set to the error).
QueryStats* query_stats(const Fts5ExtensionApi* api, Fts5Context* ctx, sqlite3_context* out) {
  auto* stats = static_cast<QueryStats*>(api->xGetAuxdata(ctx, 0));
  if (stats != nullptr) return stats;
  auto owned = std::make_unique<QueryStats>();
  const sqlite3_int64 rows = set_average_lengths(api, ctx, *owned);
  const int phrases = api->xPhraseCount(ctx);
  owned->idf.resize(static_cast<std::size_t>(phrases > 0 ? phrases : 0));
  for (int p = 0; p < phrases; ++p) {
    std::array<std::int64_t, 2> df{0, 0};
    api->xQueryPhrase(ctx, p, &df, count_phrase_fields);
    owned->idf[static_cast<std::size_t>(p)] = idf_of(rows, df);
  }
  stats = owned.release();
  if (api->xSetAuxdata(ctx, stats, [](void* p) { delete static_cast<QueryStats*>(p); }) != SQLITE_OK) {
    sqlite3_result_error_nomem(out);
    return nullptr;
  }
  return stats;
}

// The row's occurrences of each phrase in each field.
std::vector<std::array<int, 2>> phrase_counts(const Fts5ExtensionApi* api, Fts5Context* ctx, std::size_t phrases) {
  int instances = 0;
  api->xInstCount(ctx, &instances);
  std::vector<std::array<int, 2>> tf(phrases, {0, 0});
  for (int i = 0; i < instances; ++i) {
    int phrase = 0, col = 0, offset = 0;
    if (api->xInst(ctx, i, &phrase, &col, &offset) != SQLITE_OK) continue;
    if (phrase >= 0 && static_cast<std::size_t>(phrase) < tf.size() && col >= 0 && col < 2) {
      ++tf[static_cast<std::size_t>(phrase)][static_cast<std::size_t>(col)];
    }
  }
  return tf;
}

// BM25 per field, summed with the fields' boosts. Shorter fields score
// higher, and the arithmetic is monotonic in each length, so lengths that
// are lower bounds give an upper bound of the score.
double field_bm25(const QueryStats& stats, const std::vector<std::array<int, 2>>& tf,
                  const std::array<double, 2>& length) {
  double score = 0;
  for (std::size_t p = 0; p < tf.size(); ++p) {
    for (std::size_t c = 0; c < 2; ++c) {
      const double f = tf[p][c];
      if (f == 0) continue;
      const double avg = stats.avg_length[c] > 0 ? stats.avg_length[c] : 1.0;
      const double norm = f * (kK1 + 1) / (f + kK1 * (1 - kB + kB * length[c] / avg));
      score += kBoost[c] * stats.idf[p][c] * norm;
    }
  }
  return score;
}

std::array<double, 2> field_lengths(const Fts5ExtensionApi* api, Fts5Context* ctx) {
  std::array<double, 2> length{0, 0};
  for (int c = 0; c < 2; ++c) {
    int n = 0;
    if (api->xColumnSize(ctx, c, &n) == SQLITE_OK) length[static_cast<std::size_t>(c)] = n;
  }
  return length;
}

void rank_function(const Fts5ExtensionApi* api, Fts5Context* ctx, sqlite3_context* out, int, sqlite3_value**) {
  QueryStats* stats = query_stats(api, ctx, out);
  if (stats == nullptr) return;
  const auto tf = phrase_counts(api, ctx, stats->idf.size());
  sqlite3_result_double(out, field_bm25(*stats, tf, field_lengths(api, ctx)));
}

// corvanta_rank_top(fts, limit): the score of corvanta_rank for a row that
// can still be among the query's best `limit` rows, NULL for one that
// cannot. The bound needs only the row's occurrence counts (a field holds at
// least as many words as one phrase occurs in it); the field lengths, a
// lookup per row, are read only for rows that pass it. A row that passes is
// scored exactly, so the best rows and their order are those of
// corvanta_rank, whatever order the rows come in.
void rank_top_function(const Fts5ExtensionApi* api, Fts5Context* ctx, sqlite3_context* out, int argc,
                       sqlite3_value** argv) {
  QueryStats* stats = query_stats(api, ctx, out);
  if (stats == nullptr) return;
  if (!stats->best) {
    const sqlite3_int64 limit = argc > 0 ? sqlite3_value_int64(argv[0]) : 0;
    stats->best.emplace(static_cast<std::size_t>(limit > 0 ? limit : 0));
  }
  const sqlite3_int64 rowid = api->xRowid(ctx);
  // a row asked twice is not counted twice among the best
  if (stats->last_score && rowid == stats->last_rowid) {
    sqlite3_result_double(out, *stats->last_score);
    return;
  }
  const auto tf = phrase_counts(api, ctx, stats->idf.size());
  std::array<double, 2> shortest{0, 0};
  for (const auto& counts : tf) {
    for (std::size_t c = 0; c < 2; ++c) shortest[c] = std::max(shortest[c], static_cast<double>(counts[c]));
  }
  if (!stats->best->may_enter(field_bm25(*stats, tf, shortest), rowid)) {
    sqlite3_result_null(out);
    return;
  }
  const double score = field_bm25(*stats, tf, field_lengths(api, ctx));
  stats->best->add(score, rowid);
  stats->last_rowid = rowid;
  stats->last_score = score;
  sqlite3_result_double(out, score);
}

// ---- the best rows of a query of plain words, ranked outside SQL ---------
//
// A plain query (one phrase, or phrases OR-ed, none limited to a field) of
// a word found in a large share of the documents would spend its time
// sorting every matching row in SQL and reading the lengths of thousands of
// rows one lookup at a time. Its rows are instead gathered with each one's
// occurrences per field, and scored with lengths and categories read in one
// scan per commit (or one by one when the rows are few). It is the same
// arithmetic on the same statistics, so the best rows and their order are
// those of the ranking in SQL.
//
// The rows are gathered by rowid range, each range by a query of its own
// (FTS5 seeks to a range's first row), so that reader connections on other
// threads can take ranges while the first is walked: one walk of a word in
// every document holds one thread for all its rows. Each range keeps its
// rows in rowid order; the ranges laid end to end are every matching row in
// rowid order, with the occurrences and statistics of one walk.

constexpr const char* kGatheredRows = "corvanta_gathered_rows";

// The matching rows of one rowid range.
struct GatheredRows {
  std::size_t phrases = 0;
  std::vector<sqlite3_int64> rowids;             // ascending
  std::vector<std::array<std::uint32_t, 2>> tf;  // per field, `phrases` entries per row
  std::vector<std::array<std::int64_t, 2>> df;   // per phrase: the rows holding it in each field
  // the index's documents and average lengths, set by the first row
  std::optional<QueryStats> stats;
  sqlite3_int64 documents = 0;
};

// corvanta_gather(fts, rows): appends the row and its occurrences of each
// phrase per field to the GatheredRows bound as `rows`; NULL always.
void gather_function(const Fts5ExtensionApi* api, Fts5Context* ctx, sqlite3_context* out, int argc,
                     sqlite3_value** argv) {
  auto* gathered = argc > 0 ? static_cast<GatheredRows*>(sqlite3_value_pointer(argv[0], kGatheredRows)) : nullptr;
  if (gathered == nullptr) {
    sqlite3_result_error(out, "corvanta_gather needs the rows to fill", -1);
    return;
  }
  if (!gathered->stats) {
    gathered->stats.emplace();
    gathered->documents = set_average_lengths(api, ctx, *gathered->stats);
    const int phrases = api->xPhraseCount(ctx);
    gathered->phrases = static_cast<std::size_t>(phrases > 0 ? phrases : 0);
    gathered->df.assign(gathered->phrases, {0, 0});
  }
  gathered->rowids.push_back(api->xRowid(ctx));
  for (std::size_t p = 0; p < gathered->phrases; ++p) {
    std::array<std::uint32_t, 2> tf{0, 0};
    Fts5PhraseIter iter;
    int col = -1;
    int offset = -1;
    const int rc = api->xPhraseFirst(ctx, static_cast<int>(p), &iter, &col, &offset);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(out, rc);
      return;
    }
    while (col >= 0) {
      if (col < 2) ++tf[static_cast<std::size_t>(col)];
      api->xPhraseNext(ctx, &iter, &col, &offset);
    }
    for (std::size_t c = 0; c < 2; ++c) gathered->df[p][c] += tf[c] > 0 ? 1 : 0;
    gathered->tf.push_back(tf);
  }
}

// The title's and the body's length in tokens from a row of FTS5's docsize
// table: one SQLite varint per column, in column order. None when the
// bytes do not hold two.
std::optional<std::array<double, 2>> decode_sizes(const unsigned char* bytes, std::size_t n) {
  std::array<double, 2> length{0, 0};
  std::size_t at = 0;
  for (std::size_t c = 0; c < 2; ++c) {
    std::uint64_t v = 0;
    bool ended = false;
    // at most 5 bytes: a token count fits in 32 bits
    for (int i = 0; i < 5 && at < n; ++i) {
      const unsigned char b = bytes[at++];
      v = (v << 7) | (b & 0x7f);
      if ((b & 0x80) == 0) {
        ended = true;
        break;
      }
    }
    if (!ended) return std::nullopt;
    length[c] = static_cast<double>(v);
  }
  return length;
}

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  return api;
}

// Our tokenizer and rank on a connection, before anything reads the index.
void register_search_functions(SQLite::Database& db) {
  fts5_api* api = fts5_of(db.getHandle());
  if (api == nullptr) throw std::runtime_error("this SQLite has no FTS5");
  static fts5_tokenizer tokenizer{tokenizer_create, tokenizer_delete, tokenizer_tokenize};
  if (api->xCreateTokenizer(api, "corvanta", nullptr, &tokenizer, nullptr) != SQLITE_OK ||
      api->xCreateFunction(api, "corvanta_rank", nullptr, rank_function, nullptr) != SQLITE_OK ||
      api->xCreateFunction(api, "corvanta_rank_top", nullptr, rank_top_function, nullptr) != SQLITE_OK ||
      api->xCreateFunction(api, "corvanta_gather", nullptr, gather_function, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot register the search tokenizer and rank function");
  }
}

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS documents (rowid INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, "
    "category TEXT NOT NULL, title TEXT NOT NULL, body TEXT NOT NULL, project_id TEXT, entity_id TEXT, "
    "sub_id TEXT, screen TEXT NOT NULL, metadata_json TEXT NOT NULL, timestamp INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS documents_category ON documents(category)",
    "CREATE INDEX IF NOT EXISTS documents_project ON documents(project_id)",
    "CREATE VIRTUAL TABLE IF NOT EXISTS documents_fts USING fts5(title, body, content='documents', "
    "content_rowid='rowid', tokenize='corvanta')",
    // The writer's own statements write the text index beside the rows: a
    // trigger writing it opened a savepoint per row, at which FTS5 writes
    // out the terms it gathers, one index segment per document. The
    // triggers an index was made with go.
    "DROP TRIGGER IF EXISTS documents_ai",
    "DROP TRIGGER IF EXISTS documents_ad",
    "DROP TRIGGER IF EXISTS documents_au",
};

sqlite::ConnectionOptions writer_options() {
  sqlite::ConnectionOptions o;
  o.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  o.pragmas = {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"};
  return o;
}

sqlite::ConnectionOptions reader_options() {
  sqlite::ConnectionOptions o;
  o.flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
  return o;
}

bool is_corruption(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// "" when the file is usable as it is, else why it is not.
std::string check_index(const fs::path& file) {
  try {
    SQLite::Database db = sqlite::open_connection(file, writer_options());
    register_search_functions(db);
    SQLite::Statement tables(db, "SELECT count(*) FROM sqlite_master");
    tables.executeStep();
    if (tables.getColumn(0).getInt64() == 0) return "";  // a new file
    SQLite::Statement q(db, "SELECT value FROM meta WHERE key = 'fingerprint'");
    if (!q.executeStep() || q.getColumn(0).getString() != kFingerprint) return "fingerprint";
    SQLite::Statement check(db, "PRAGMA quick_check(1)");
    if (!check.executeStep() || check.getColumn(0).getString() != "ok") return "corrupt";
    return "";
  } catch (const SQLite::Exception& e) {
    if (is_corruption(e.getExtendedErrorCode())) return "corrupt";
    const std::string what = e.what();
    // a schema that does not parse (no meta table, an unknown tokenizer) is another layout
    if (what.find("no such table") != std::string::npos || what.find("no such tokenizer") != std::string::npos) {
      return "fingerprint";
    }
    throw std::runtime_error(fmt::format("cannot open the search index {}: {}", file.string(), what));
  }
}

void move_aside(const fs::path& file, const std::string& reason) {
  const std::string suffix = fmt::format(".{}-{}", reason, static_cast<long long>(std::time(nullptr)));
  for (const char* extra : {"", "-wal", "-shm"}) {
    const fs::path from = file.string() + extra;
    std::error_code ec;
    if (!fs::exists(from, ec)) continue;
    fs::rename(from, file.string() + suffix + extra, ec);
    if (ec) {
      throw std::runtime_error(fmt::format("cannot move the search index {} aside: {}", from.string(), ec.message()));
    }
  }
}

std::string column_text(SQLite::Statement& q, int i) {
  const SQLite::Column c = q.getColumn(i);
  return c.getType() == SQLITE_TEXT ? c.getString() : std::string();
}

std::optional<std::string> rfc3339_of(std::int64_t seconds) {
  // beyond year 9999 the calendar text has no room
  if (seconds <= 0 || seconds > 253'402'300'799LL) return std::nullopt;
  const text::Timestamp t{std::chrono::seconds(seconds)};
  return text::format_rfc3339(t, {text::Rfc3339Style::Offset::plus_zero, 0});
}

// Interrupts the connection's statements once the token is cancelled, for
// as long as it lives: a search nobody waits for any more stops inside
// SQLite instead of scoring the rest of its matches.
class InterruptWhenCancelled {
 public:
  InterruptWhenCancelled(SQLite::Database& db, const runtime::CancellationToken& cancel) : db_(db.getHandle()) {
    sqlite3_progress_handler(
        db_, 1000,
        [](void* token) { return static_cast<const runtime::CancellationToken*>(token)->is_cancelled() ? 1 : 0; },
        const_cast<runtime::CancellationToken*>(&cancel));
  }
  ~InterruptWhenCancelled() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  InterruptWhenCancelled(const InterruptWhenCancelled&) = delete;
  InterruptWhenCancelled& operator=(const InterruptWhenCancelled&) = delete;

 private:
  sqlite3* db_;
};

// Runs `sql` once per rowid; a statement of its own for a few lookups.
class RowLookup {
 public:
  RowLookup(SQLite::Database& db, const char* sql) : q_(db, sql) {}
  // Steps the statement for `rowid`; false when no row has it.
  bool find(sqlite3_int64 rowid) {
    q_.reset();
    q_.bind(1, static_cast<std::int64_t>(rowid));
    return q_.executeStep();
  }
  SQLite::Statement& row() { return q_; }

 private:
  SQLite::Statement q_;
};

// Each row's field lengths and category as of one commit, read in one scan
// of FTS5's docsize table (one SQLite varint per column) and the documents
// table: with them a plain query scores every matching row exactly without a
// lookup per row.
struct RowFacts {
  std::uint64_t generation = 0;
  std::vector<sqlite3_int64> rowids;  // ascending
  std::vector<std::array<double, 2>> lengths;
  std::vector<std::uint8_t> category;  // a SearchCategory, or kNoCategory
};
constexpr std::uint8_t kNoCategory = 0xff;

std::shared_ptr<const RowFacts> read_row_facts(SQLite::Database& db, std::uint64_t generation) {
  auto facts = std::make_shared<RowFacts>();
  facts->generation = generation;
  SQLite::Statement q(db,
                      "SELECT d.rowid, d.category, s.sz FROM documents d JOIN documents_fts_docsize s ON s.id = d.rowid "
                      "ORDER BY d.rowid");
  while (q.executeStep()) {
    const SQLite::Column sz = q.getColumn(2);
    const auto* bytes = static_cast<const unsigned char*>(sz.getBlob());
    const auto length = decode_sizes(bytes, static_cast<std::size_t>(sz.getBytes()));
    if (!length) throw std::runtime_error("the search index holds unreadable field lengths");
    const SQLite::Column c = q.getColumn(1);
    const char* text = c.getText();
    const auto category = parse_search_category(std::string_view(text, static_cast<std::size_t>(c.getBytes())));
    facts->rowids.push_back(q.getColumn(0).getInt64());
    facts->lengths.push_back(*length);
    facts->category.push_back(category ? static_cast<std::uint8_t>(*category) : kNoCategory);
  }
  return facts;
}

// Gathers the rows of a plain query that lie in a rowid range, on one
// reader connection.
class RangeGatherer {
 public:
  RangeGatherer(SQLite::Database& db, const std::string& match) : db_(db.getHandle()) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "SELECT corvanta_gather(documents_fts, ?1) FROM documents_fts WHERE documents_fts MATCH ?2 "
                           "AND rowid >= ?3 AND rowid <= ?4",
                           -1, &raw, nullptr) != SQLITE_OK) {
      throw SQLite::Exception(db_);
    }
    q_.reset(raw);
    sqlite3_bind_text(raw, 2, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
  }
  void gather(sqlite3_int64 first, sqlite3_int64 last, GatheredRows& into) {
    sqlite3_stmt* q = q_.get();
    sqlite3_reset(q);
    // the rows to fill go in as a pointer, which only the C interface binds
    sqlite3_bind_pointer(q, 1, &into, kGatheredRows, nullptr);
    sqlite3_bind_int64(q, 3, first);
    sqlite3_bind_int64(q, 4, last);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) throw SQLite::Exception(db_, rc);
  }

 private:
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> q_{nullptr, sqlite3_finalize};
};

// Numbered pieces of work shared by the searching thread and the helpers it
// asks for. Pieces are claimed one at a time, so a helper that starts late
// (or never, when the blocking pool is busy) only leaves more to the
// searching thread.
class SharedPieces {
 public:
  explicit SharedPieces(std::size_t count) : count_(count) {}
  std::size_t count() const { return count_; }
  // Claims the next piece; none when every piece is taken.
  std::optional<std::size_t> claim() {
    const std::size_t i = next_.fetch_add(1);
    return i < count_ ? std::optional(i) : std::nullopt;
  }
  // Claims every piece left at once; the first of them, if any.
  std::optional<std::size_t> claim_rest() {
    const std::size_t i = next_.exchange(count_);
    return i < count_ ? std::optional(i) : std::nullopt;
  }
  // A helper takes part only while pieces are left and the searching thread
  // has not stopped waiting; one that does calls leave() when done.
  bool enter() {
    std::lock_guard lock(mutex_);
    if (closed_ || next_.load() >= count_) return false;
    ++at_work_;
    return true;
  }
  void leave(std::exception_ptr failed) {
    std::lock_guard lock(mutex_);
    if (failed && !failure_) failure_ = std::move(failed);
    --at_work_;
    idle_.notify_all();
  }
  // No helper enters from now on; waits for those at work and rethrows
  // what one of them failed with (unless the searching thread is itself
  // unwinding: `rethrow` false).
  void close_and_wait(bool rethrow = true) {
    std::unique_lock lock(mutex_);
    closed_ = true;
    idle_.wait(lock, [&] { return at_work_ == 0; });
    if (rethrow && failure_) std::rethrow_exception(failure_);
  }

 private:
  const std::size_t count_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t at_work_ = 0;
  bool closed_ = false;
  std::exception_ptr failure_;
};

// Waits for the helpers of `pieces` when it goes out of scope: they may use
// what the searching thread holds only while it waits for them.
class WaitForHelpers {
 public:
  explicit WaitForHelpers(SharedPieces& pieces) : pieces_(pieces) {}
  ~WaitForHelpers() {
    if (!done_) pieces_.close_and_wait(false);
  }
  void now() {
    done_ = true;
    pieces_.close_and_wait();
  }
  WaitForHelpers(const WaitForHelpers&) = delete;
  WaitForHelpers& operator=(const WaitForHelpers&) = delete;

 private:
  SharedPieces& pieces_;
  bool done_ = false;
};

// How the rows of a plain query are scored once all are gathered.
struct ScoringPlan {
  QueryStats stats;  // with each phrase's idf
  std::size_t phrases = 0;
  std::optional<std::array<bool, std::size(kAllCategories)>> wanted;  // none: every category
  std::size_t limit = 0;
};

// One plain query's rowid ranges, the rows gathered in each, and the
// scoring of those rows; shared by the searching thread and its helpers.
struct RangeWalk {
  static constexpr std::size_t kRanges = 16;

  RangeWalk(std::string match, std::vector<sqlite3_int64> firsts, std::uint64_t generation,
            runtime::CancellationToken cancel)
      : match(std::move(match)),
        firsts(std::move(firsts)),
        ranges(this->firsts.size()),
        gathering(this->firsts.size()),
        scoring(this->firsts.size()),
        generation(generation),
        cancel(std::move(cancel)) {}

  const std::string match;
  // range i holds the rowids from firsts[i] up to the next range's first
  const std::vector<sqlite3_int64> firsts;
  std::vector<GatheredRows> ranges;
  SharedPieces gathering;
  SharedPieces scoring;
  // the commit whose snapshot a helper must read to gather ranges
  const std::uint64_t generation;
  const runtime::CancellationToken cancel;

  // set before scoring begins
  ScoringPlan plan;
  std::shared_ptr<const RowFacts> facts;
  // the best rows of every helper's ranges
  std::mutex best_mutex;
  std::optional<BestRows> best;

  sqlite3_int64 last_of(std::size_t i) const {
    return i + 1 < firsts.size() ? firsts[i + 1] - 1 : std::numeric_limits<sqlite3_int64>::max();
  }
  // Claims and gathers ranges until none is left.
  void gather_ranges(RangeGatherer& gatherer) {
    while (const auto i = gathering.claim()) {
      if (cancel.is_cancelled()) throw std::runtime_error("interrupted");
      gatherer.gather(firsts[*i], last_of(*i), ranges[*i]);
    }
  }
  // Claims and scores ranges with the kept row facts until none is left.
  void score_ranges(BestRows& into);
  // A scoring helper: its ranges' best rows join those of the others.
  void help_score() {
    if (!scoring.enter()) return;
    std::exception_ptr failed;
    try {
      BestRows mine(plan.limit);
      score_ranges(mine);
      std::lock_guard lock(best_mutex);
      for (const auto& row : mine.rows()) best->add(row.score, row.rowid);
    } catch (...) {
      failed = std::current_exception();
    }
    scoring.leave(std::move(failed));
  }
};

// The rowid ranges of a walk over the documents `first` to `last`: the
// first and the last range are open-ended, so that a row FTS5 holds beyond
// the documents table is still counted in the statistics.
std::vector<sqlite3_int64> range_firsts(sqlite3_int64 first, sqlite3_int64 last) {
  std::vector<sqlite3_int64> firsts{std::numeric_limits<sqlite3_int64>::min()};
  if (last <= first) return firsts;
  const auto span = static_cast<unsigned __int128>(static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first));
  if (span < RangeWalk::kRanges) return firsts;
  for (std::size_t i = 1; i < RangeWalk::kRanges; ++i) {
    firsts.push_back(static_cast<sqlite3_int64>(static_cast<std::uint64_t>(first) +
                                                static_cast<std::uint64_t>(span * i / RangeWalk::kRanges)));
  }
  return firsts;
}

// Scores the gathered rows of one range into `best`. `facts_of(rowid,
// length, category)` sets a row's lengths and category and is false for a
// row the documents table lacks: such a row is no hit, as in SQL.
template <class FactsOf>
void score_rows(const GatheredRows& range, const ScoringPlan& plan, FactsOf&& facts_of, BestRows& best,
                const runtime::CancellationToken& cancel) {
  std::vector<std::array<int, 2>> tf(plan.phrases);
  for (std::size_t row = 0; row < range.rowids.size(); ++row) {
    if ((row & 4095) == 4095 && cancel.is_cancelled()) throw std::runtime_error("interrupted");
    const sqlite3_int64 rowid = range.rowids[row];
    std::array<double, 2> length{0, 0};
    std::uint8_t category = kNoCategory;
    if (!facts_of(rowid, length, category)) continue;
    if (category == kNoCategory ? plan.wanted.has_value() : plan.wanted && !(*plan.wanted)[category]) continue;
    for (std::size_t p = 0; p < plan.phrases; ++p) {
      const auto& counts = range.tf[row * plan.phrases + p];
      tf[p] = {static_cast<int>(counts[0]), static_cast<int>(counts[1])};
    }
    best.add(field_bm25(plan.stats, tf, length), rowid);
  }
}

void RangeWalk::score_ranges(BestRows& into) {
  while (const auto i = scoring.claim()) {
    const GatheredRows& range = ranges[*i];
    if (range.rowids.empty()) continue;
    // the facts are in rowid order, as the range's rows
    std::size_t fact = static_cast<std::size_t>(
        std::lower_bound(facts->rowids.begin(), facts->rowids.end(), range.rowids.front()) - facts->rowids.begin());
    const auto facts_of = [&](sqlite3_int64 rowid, std::array<double, 2>& length, std::uint8_t& category) {
      while (fact < facts->rowids.size() && facts->rowids[fact] < rowid) ++fact;
      if (fact == facts->rowids.size() || facts->rowids[fact] != rowid) return false;
      category = facts->category[fact];
      length = facts->lengths[fact];
      return true;
    };
    score_rows(range, plan, facts_of, into, cancel);
  }
}

// Asks for helpers on other threads to gather ranges of the walk.
using AskForHelp = std::function<void(const std::shared_ptr<RangeWalk>&)>;

// The best `limit` rows of a query of plain words (TranslatedQuery's
// any_of_phrases), by score and then by the lower rowid, with their scores;
// those of `categories` alone when given. Empty when nothing matches.
// `facts_for(rows)` gives the row facts of the snapshot the query reads for
// a query matching `rows` rows, or null when those few rows are better
// looked up one by one. When the snapshot's commit is known, a query whose
// first range promises at least `rows_walked_alone` rows asks for help with
// the others, and then with the scoring.
std::vector<BestRows::Row> best_of_plain_query(
    SQLite::Database& db, const std::string& match, std::size_t limit,
    const std::optional<std::vector<SearchCategory>>& categories,
    const std::function<std::shared_ptr<const RowFacts>(std::size_t rows)>& facts_for,
    std::optional<std::uint64_t> known, std::size_t rows_walked_alone, const AskForHelp& ask_for_help,
    const AskForHelp& ask_for_scoring, const runtime::CancellationToken& cancel) {
  std::vector<sqlite3_int64> firsts;
  {
    // each in a query of its own: together they would scan the table
    SQLite::Statement span(db, "SELECT (SELECT min(rowid) FROM documents), (SELECT max(rowid) FROM documents)");
    span.executeStep();
    firsts = span.getColumn(0).isNull() ? range_firsts(0, 0)
                                        : range_firsts(span.getColumn(0).getInt64(), span.getColumn(1).getInt64());
  }
  auto walk = std::make_shared<RangeWalk>(match, std::move(firsts), known.value_or(0), cancel);
  bool helped = false;
  {
    WaitForHelpers wait_for_helpers(walk->gathering);
    RangeGatherer own(db, match);
    const std::size_t first = *walk->gathering.claim();
    own.gather(walk->firsts[first], walk->last_of(first), walk->ranges[first]);
    const std::size_t ranges = walk->ranges.size();
    if (ranges > 1 && known && ask_for_help && walk->ranges[first].rowids.size() * ranges >= rows_walked_alone) {
      helped = true;
      ask_for_help(walk);
      walk->gather_ranges(own);
    } else if (const auto rest = walk->gathering.claim_rest()) {
      // few rows: the rest in one go, no helper having been asked
      own.gather(walk->firsts[*rest], walk->last_of(ranges - 1), walk->ranges[*rest]);
    }
    wait_for_helpers.now();
  }

  // the ranges end to end: every matching row in rowid order
  const GatheredRows* with_stats = nullptr;
  std::size_t total = 0;
  for (const auto& r : walk->ranges) {
    total += r.rowids.size();
    if (!with_stats && r.stats) with_stats = &r;
  }
  if (with_stats == nullptr || with_stats->phrases == 0) return {};
  ScoringPlan& plan = walk->plan;
  plan.phrases = with_stats->phrases;
  plan.stats = *with_stats->stats;
  plan.stats.idf.resize(plan.phrases);
  for (std::size_t p = 0; p < plan.phrases; ++p) {
    std::array<std::int64_t, 2> df{0, 0};
    for (const auto& r : walk->ranges) {
      if (r.df.size() != plan.phrases) continue;
      for (std::size_t c = 0; c < 2; ++c) df[c] += r.df[p][c];
    }
    plan.stats.idf[p] = idf_of(with_stats->documents, df);
  }
  if (categories) {
    plan.wanted.emplace();
    plan.wanted->fill(false);
    for (SearchCategory c : *categories) (*plan.wanted)[static_cast<std::size_t>(c)] = true;
  }
  plan.limit = std::min(limit, total);
  walk->best.emplace(plan.limit);

  walk->facts = facts_for(total);
  if (walk->facts) {
    {
      WaitForHelpers wait_for_helpers(walk->scoring);
      // scoring costs less a row than gathering: helpers pay off for more rows
      if (helped && ask_for_scoring && total >= 4 * rows_walked_alone) ask_for_scoring(walk);
      BestRows mine(plan.limit);
      walk->score_ranges(mine);
      wait_for_helpers.now();
      for (const auto& row : mine.rows()) walk->best->add(row.score, row.rowid);
    }
    return walk->best->best_first();
  }
  // the lengths FTS5 keeps for each row (its docsize table), read
  // directly: FTS5 reports them only to a row of a full-text query
  RowLookup sizes_of(db, "SELECT sz FROM documents_fts_docsize WHERE id = ?1");
  RowLookup category_of(db, "SELECT category FROM documents WHERE rowid = ?1");
  const auto facts_of = [&](sqlite3_int64 rowid, std::array<double, 2>& length, std::uint8_t& category) {
    if (!category_of.find(rowid)) return false;
    const SQLite::Column c = category_of.row().getColumn(0);
    const char* text = c.getText();
    const auto parsed = parse_search_category(std::string_view(text, static_cast<std::size_t>(c.getBytes())));
    if (parsed) category = static_cast<std::uint8_t>(*parsed);
    if (!sizes_of.find(rowid)) return false;
    const SQLite::Column sz = sizes_of.row().getColumn(0);
    const auto* bytes = static_cast<const unsigned char*>(sz.getBlob());
    const auto decoded = decode_sizes(bytes, static_cast<std::size_t>(sz.getBytes()));
    if (!decoded) throw std::runtime_error("the search index holds unreadable field lengths");
    length = *decoded;
    return true;
  };
  for (const auto& range : walk->ranges) score_rows(range, plan, facts_of, *walk->best, cancel);
  return walk->best->best_first();
}

// The hit of a documents row whose columns are id, category, title, body,
// entity_id, sub_id, screen, metadata_json and timestamp, in that order.
SearchHit hit_of(SQLite::Statement& q, double score, const std::string& query_text) {
  SearchHit h;
  h.id = column_text(q, 0);
  h.category = parse_search_category(column_text(q, 1)).value_or(SearchCategory::chat);
  h.title = column_text(q, 2);
  h.snippet = make_snippet(column_text(q, 3), query_text);
  std::string entity = column_text(q, 4);
  std::string sub = column_text(q, 5);
  h.deep_link.screen = column_text(q, 6);
  if (!entity.empty()) h.deep_link.entity_id = std::move(entity);
  if (!sub.empty()) h.deep_link.sub_id = std::move(sub);
  auto meta = json::parse(column_text(q, 7));
  if (meta) h.metadata = std::move(meta.value());
  const SQLite::Column ts = q.getColumn(8);
  if (ts.getType() == SQLITE_INTEGER) h.timestamp = rfc3339_of(ts.getInt64());
  h.score = static_cast<float>(score);
  return h;
}

}  // namespace

std::string_view index_fingerprint() { return kFingerprint; }

struct FullTextBackend::Impl {
  Impl(fs::path file, int lock_fd, Options options) : file(std::move(file)), lock_fd(lock_fd), options(options) {}
  ~Impl() {
    if (lock_fd >= 0) ::close(lock_fd);
  }

  fs::path file;
  int lock_fd = -1;
  Options options;
  // the check of the index and its tables, done by open() or on a thread
  std::shared_future<void> checked;
  std::string moved_aside_reason;

  std::mutex writer_mutex;
  std::optional<SQLite::Database> writer;
  // The writes' statements on `writer`, prepared at their first use and
  // kept (made again with the connection).
  std::optional<SQLite::Statement> find_statement, unindex_statement, delete_statement, insert_statement,
      index_statement;
  bool in_transaction = false;
  bool closed = false;
  std::atomic<std::uint32_t> pending{0};
  // Commits made, twice over: odd while one is under way. A reader whose
  // snapshot began between two equal even counts reads that commit's state.
  std::atomic<std::uint64_t> generation{0};

  std::mutex facts_mutex;
  std::shared_ptr<const RowFacts> facts;  // of the latest commit read

  std::mutex readers_mutex;
  std::vector<std::unique_ptr<SQLite::Database>> idle_readers;

  std::mutex loop_mutex;
  std::condition_variable loop_cv;
  bool stopping = false;
  std::thread commit_loop;

  SQLite::Statement& statement(std::optional<SQLite::Statement>& kept, const char* sql) {
    if (!kept) kept.emplace(*writer, sql);
    kept->reset();
    kept->clearBindings();
    return *kept;
  }

  // Holds writer_mutex; in a transaction. Takes the document with that id
  // out of the text index and the rows.
  void delete_locked(const std::string& id) {
    SQLite::Statement& find = statement(find_statement, "SELECT rowid, title, body FROM documents WHERE id = ?1");
    find.bindNoCopy(1, id);
    if (!find.executeStep()) return;
    const std::int64_t rowid = find.getColumn(0).getInt64();
    const std::string title = find.getColumn(1).getString();
    const std::string body = find.getColumn(2).getString();
    find.reset();
    SQLite::Statement& unindex = statement(
        unindex_statement, "INSERT INTO documents_fts(documents_fts, rowid, title, body) VALUES ('delete', ?1, ?2, ?3)");
    unindex.bind(1, rowid);
    unindex.bindNoCopy(2, title);
    unindex.bindNoCopy(3, body);
    unindex.exec();
    unindex.clearBindings();
    SQLite::Statement& del = statement(delete_statement, "DELETE FROM documents WHERE rowid = ?1");
    del.bind(1, rowid);
    del.exec();
  }
  // Holds writer_mutex; in a transaction. Replaces the document with d's id.
  void put_locked(const SearchDocument& given) {
    // the index keeps no secret value a text repeats (a reply quoting a key)
    std::optional<SearchDocument> kept;
    if (redaction::may_hold_secret_value(given.title) || redaction::may_hold_secret_value(given.body) ||
        redaction::may_hold_secret_value(given.metadata_json)) {
      kept = given;
      kept->title = redaction::redact_secret_values(std::move(kept->title));
      kept->body = redaction::redact_secret_values(std::move(kept->body));
      kept->metadata_json = redaction::redact_secret_values(std::move(kept->metadata_json));
    }
    const SearchDocument& d = kept ? *kept : given;
    delete_locked(d.id);
    SQLite::Statement& ins =
        statement(insert_statement,
                  "INSERT INTO documents (id, category, title, body, project_id, entity_id, sub_id, screen, "
                  "metadata_json, timestamp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    // the texts stay alive until exec(), and the bindings are cleared
    // before d may go; an absent optional field stays NULL
    ins.bindNoCopy(1, d.id);
    ins.bind(2, std::string(category_name(d.category)));
    ins.bindNoCopy(3, d.title);
    ins.bindNoCopy(4, d.body);
    if (d.project_id) ins.bindNoCopy(5, *d.project_id);
    if (d.entity_id) ins.bindNoCopy(6, *d.entity_id);
    if (d.sub_id) ins.bindNoCopy(7, *d.sub_id);
    ins.bindNoCopy(8, d.screen);
    ins.bindNoCopy(9, d.metadata_json);
    ins.bind(10, static_cast<std::int64_t>(d.timestamp.value_or(0)));
    ins.exec();
    ins.clearBindings();
    SQLite::Statement& index =
        statement(index_statement, "INSERT INTO documents_fts(rowid, title, body) VALUES (?1, ?2, ?3)");
    index.bind(1, writer->getLastInsertRowid());
    index.bindNoCopy(2, d.title);
    index.bindNoCopy(3, d.body);
    index.exec();
    index.clearBindings();
  }

  // Holds writer_mutex.
  void begin_if_needed() {
    if (closed) throw std::runtime_error("the search index is closed");
    if (!in_transaction) {
      writer->exec("BEGIN IMMEDIATE");
      in_transaction = true;
    }
  }
  // Holds writer_mutex.
  void commit_locked() {
    if (in_transaction) {
      generation.fetch_add(1);
      try {
        writer->exec("COMMIT");
      } catch (...) {
        generation.fetch_add(1);
        throw;
      }
      generation.fetch_add(1);
      in_transaction = false;
    }
    pending.store(0);
  }

  // Begins the snapshot of `reader`'s open read transaction (its first
  // read comes here); the commit count whose state it reads, if known.
  std::optional<std::uint64_t> begin_snapshot(SQLite::Database& reader) {
    const std::uint64_t before = generation.load();
    reader.execAndGet("SELECT count(*) FROM meta");
    const std::uint64_t after = generation.load();
    if (before != after || before % 2 != 0) return std::nullopt;
    return before;
  }

  // The row facts of the snapshot of commit count `known` (read afresh
  // from `reader` and kept, unless none is known).
  std::shared_ptr<const RowFacts> facts_of_snapshot(SQLite::Database& reader, std::optional<std::uint64_t> known) {
    if (known) {
      std::lock_guard lock(facts_mutex);
      if (facts && facts->generation == *known) return facts;
    }
    auto read = read_row_facts(reader, known.value_or(0));
    if (known) {
      std::lock_guard lock(facts_mutex);
      facts = read;
    }
    return read;
  }

  // The kept row facts when they are those of commit count `known`.
  std::shared_ptr<const RowFacts> kept_facts(std::optional<std::uint64_t> known) {
    std::lock_guard lock(facts_mutex);
    return known && facts && facts->generation == *known ? facts : nullptr;
  }

  void run_commit_loop() {
    std::unique_lock lock(loop_mutex);
    while (!stopping) {
      loop_cv.wait_for(lock, options.commit_interval, [&] { return stopping; });
      if (stopping) break;
      const std::uint32_t count = pending.load();
      if (count == 0) continue;
      lock.unlock();
      try {
        std::lock_guard w(writer_mutex);
        if (!closed) commit_locked();
        lg().debug("Committed {} pending documents", count);
      } catch (const std::exception& e) {
        lg().warn("Search index commit failed: {}", e.what());
      }
      lock.lock();
    }
  }

  // Moves a damaged or foreign index aside, makes the tables and starts
  // the commit loop.
  void check_and_make_tables() {
    std::string reason = check_index(file);
    if (!reason.empty()) {
      move_aside(file, reason);
      lg().warn("Search index {} moved aside ({}); a new one is made and rebuilt", file.string(),
                reason == "fingerprint" ? "made by another layout" : "corrupt");
    }
    try {
      find_statement.reset();
      unindex_statement.reset();
      delete_statement.reset();
      insert_statement.reset();
      index_statement.reset();
      writer.reset();
      writer.emplace(sqlite::open_connection(file, writer_options()));
      register_search_functions(*writer);
      sqlite::ImmediateTransaction tx(*writer);
      for (const char* sql : kSchema) writer->exec(sql);
      // the terms of a transaction's documents are gathered in memory up to
      // this size before they go to the index as one segment: past FTS5's
      // 1 MiB default a batch makes fewer segments and merges less
      writer->exec("INSERT INTO documents_fts(documents_fts, rank) VALUES ('hashsize', 8388608)");
      SQLite::Statement put(*writer, "INSERT OR REPLACE INTO meta(key, value) VALUES ('fingerprint', ?1)");
      put.bind(1, std::string(kFingerprint));
      put.exec();
      tx.commit();
    } catch (const SQLite::Exception& e) {
      throw std::runtime_error(fmt::format("cannot open the search index {}: {}", file.string(), e.what()));
    }
    moved_aside_reason = std::move(reason);
    commit_loop = std::thread([this] { run_commit_loop(); });
  }

  // Gathers ranges of `walk` on a reader of its own, if its snapshot is
  // the walk's commit; for a helper that has entered the walk's gathering,
  // which keeps the searching thread (and so this backend) waiting for it.
  void help_walk(RangeWalk& walk) {
    std::exception_ptr failed;
    try {
      auto reader = take_reader();
      {
        const InterruptWhenCancelled interrupt(*reader, walk.cancel);
        SQLite::Transaction snapshot(*reader, SQLite::TransactionBehavior::DEFERRED);
        if (begin_snapshot(*reader) == walk.generation) {
          RangeGatherer gatherer(*reader, walk.match);
          walk.gather_ranges(gatherer);
        }
      }
      give_back(std::move(reader));
    } catch (...) {
      failed = std::current_exception();
    }
    walk.gathering.leave(std::move(failed));
  }

  std::unique_ptr<SQLite::Database> take_reader() {
    {
      std::lock_guard lock(readers_mutex);
      if (!idle_readers.empty()) {
        auto r = std::move(idle_readers.back());
        idle_readers.pop_back();
        return r;
      }
    }
    auto db = std::make_unique<SQLite::Database>(sqlite::open_connection(file, reader_options()));
    register_search_functions(*db);
    return db;
  }
  void give_back(std::unique_ptr<SQLite::Database> db) {
    std::lock_guard lock(readers_mutex);
    if (idle_readers.size() < 16) idle_readers.push_back(std::move(db));
  }
};

std::shared_ptr<FullTextBackend> FullTextBackend::open(const fs::path& folder, Options options) {
  // the index holds what the user's chats and files say: the user's alone
  try {
    files::make_private_folder(folder);
  } catch (const std::system_error& e) {
    throw std::runtime_error(
        fmt::format("cannot create the search index folder {}: {}", folder.string(), e.code().message()));
  }
  const fs::path lock_path = folder / "writer.lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error(
        fmt::format("cannot open the search index lock {}: {}", lock_path.string(), std::strerror(errno)));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      throw IndexLockedError(fmt::format("the search index {} is held by another writer", folder.string()));
    }
    throw std::runtime_error(fmt::format("cannot lock the search index {}: {}", lock_path.string(), std::strerror(err)));
  }
  auto impl = std::make_unique<Impl>(folder / "index.db", fd, options);
  std::shared_ptr<FullTextBackend> backend(new FullTextBackend(std::move(impl)));
  backend->folder_ = folder;
  Impl* raw = backend->impl_.get();
  if (!options.check_in_background) {
    raw->check_and_make_tables();
    std::promise<void> done;
    done.set_value();
    raw->checked = done.get_future().share();
    return backend;
  }
  raw->checked = std::async(std::launch::async, [raw] {
                   try {
                     raw->check_and_make_tables();
                   } catch (const std::exception& e) {
                     lg().warn("Search index check failed ({}), retrying in 1s...", e.what());
                     std::this_thread::sleep_for(std::chrono::seconds(1));
                     raw->check_and_make_tables();
                   }
                 }).share();
  return backend;
}

FullTextBackend::FullTextBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FullTextBackend::~FullTextBackend() {
  try {
    close();
  } catch (const std::exception& e) {
    lg().warn("Search index commit failed: {}", e.what());
  }
}

void FullTextBackend::wait_until_checked() const { impl_->checked.get(); }

const std::string& FullTextBackend::moved_aside_reason() const {
  wait_until_checked();
  return impl_->moved_aside_reason;
}

void FullTextBackend::close() {
  // a check still at work ends first; one that failed left nothing to close
  try {
    impl_->checked.wait();
  } catch (...) {
  }
  if (!impl_->writer) return;
  {
    std::lock_guard lock(impl_->loop_mutex);
    impl_->stopping = true;
  }
  impl_->loop_cv.notify_all();
  if (impl_->commit_loop.joinable()) impl_->commit_loop.join();
  std::lock_guard w(impl_->writer_mutex);
  if (impl_->closed) return;
  impl_->closed = true;
  // what was written since the last tick would be lost with the process
  impl_->commit_locked();
}

std::vector<SearchCategory> FullTextBackend::supported_categories() const {
  return {SearchCategory::chat, SearchCategory::plan,      SearchCategory::task,       SearchCategory::agent,
          SearchCategory::bot,  SearchCategory::changelog, SearchCategory::test_result};
}

void FullTextBackend::index_document(SearchDocument d) {
  impl_->checked.get();
  {
    std::lock_guard w(impl_->writer_mutex);
    impl_->begin_if_needed();
    impl_->put_locked(d);
  }
  impl_->pending.fetch_add(1);
}

void FullTextBackend::index_documents(std::vector<SearchDocument> documents) {
  impl_->checked.get();
  std::lock_guard w(impl_->writer_mutex);
  impl_->begin_if_needed();
  for (const SearchDocument& d : documents) {
    impl_->put_locked(d);
    impl_->pending.fetch_add(1);
  }
  impl_->commit_locked();
}

void FullTextBackend::remove_document(const std::string& id) {
  impl_->checked.get();
  {
    std::lock_guard w(impl_->writer_mutex);
    impl_->begin_if_needed();
    impl_->delete_locked(id);
  }
  impl_->pending.fetch_add(1);
}

void FullTextBackend::force_commit() {
  impl_->checked.get();
  std::lock_guard w(impl_->writer_mutex);
  if (impl_->closed) throw std::runtime_error("the search index is closed");
  impl_->commit_locked();
}

std::uint64_t FullTextBackend::document_count() {
  impl_->checked.get();
  auto reader = impl_->take_reader();
  SQLite::Statement q(*reader, "SELECT count(*) FROM documents");
  q.executeStep();
  const auto n = static_cast<std::uint64_t>(q.getColumn(0).getInt64());
  q.reset();
  impl_->give_back(std::move(reader));
  return n;
}

void FullTextBackend::for_each_document(
    std::string_view id_prefix,
    const std::function<void(std::string_view id, std::string_view title, std::string_view body)>& fn) {
  impl_->checked.get();
  auto reader = impl_->take_reader();
  {
    // a range on the unique id index: the prefix up to the prefix with its
    // last byte raised (no upper bound when every byte is 0xff)
    std::string upper(id_prefix);
    while (!upper.empty() && static_cast<unsigned char>(upper.back()) == 0xff) upper.pop_back();
    if (!upper.empty()) upper.back() = static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
    SQLite::Statement q(*reader, upper.empty() ? "SELECT id, title, body FROM documents WHERE id >= ?1 ORDER BY id"
                                               : "SELECT id, title, body FROM documents WHERE id >= ?1 AND id < ?2 "
                                                 "ORDER BY id");
    q.bind(1, std::string(id_prefix));
    if (!upper.empty()) q.bind(2, upper);
    auto text_of = [&](int i) {
      const SQLite::Column c = q.getColumn(i);
      const char* text = c.getText();  // the text first: its length is then the text's
      return std::string_view(text, static_cast<std::size_t>(c.getBytes()));
    };
    while (q.executeStep()) {
      const std::string_view id = text_of(0);
      const std::string_view title = text_of(1);
      const std::string_view body = text_of(2);
      fn(id, title, body);
    }
  }
  impl_->give_back(std::move(reader));
}

std::vector<SearchHit> FullTextBackend::search(const SearchQuery& query, const runtime::CancellationToken& cancel) {
  if (query.max_results == 0) return {};
  if (query.categories && query.categories->empty()) return {};
  const TranslatedQuery tq = translate_query(query.text);
  if (tq.matches_nothing) return {};
  impl_->checked.get();
  // plain words are ranked without handing every matching row through SQL
  const bool plain = impl_->options.rank_plain_queries_directly && tq.match && tq.any_of_phrases &&
                     tq.predicates.empty() && !query.project_id;

  // The best rows are chosen by rowid and score alone; the stored fields of
  // those few are read afterwards, so the sort never carries the bodies of
  // every matching document.
  std::string inner;
  if (tq.match) {
    // rows that cannot be among the best max_results score NULL, which
    // sorts after every number and so falls beyond the LIMIT
    inner = "SELECT documents_fts.rowid AS rid, corvanta_rank_top(documents_fts, ?) AS score FROM documents_fts";
    const bool filters = !tq.predicates.empty() || query.categories || query.project_id;
    if (filters) inner += " JOIN documents d ON d.rowid = documents_fts.rowid";
    inner += " WHERE documents_fts MATCH ?";
  } else {
    inner = "SELECT d.rowid AS rid, 1.0 AS score FROM documents d WHERE 1";
  }
  for (const auto& p : tq.predicates) inner += " AND " + p.sql;
  if (query.categories) {
    inner += " AND d.category IN (";
    for (std::size_t i = 0; i < query.categories->size(); ++i) inner += i ? ",?" : "?";
    inner += ")";
  }
  if (query.project_id) inner += " AND d.project_id = ?";
  inner += tq.match ? " ORDER BY score DESC, rid LIMIT ?" : " ORDER BY rid LIMIT ?";
  const std::string sql =
      "SELECT d.id, d.category, d.title, d.body, d.entity_id, d.sub_id, d.screen, d.metadata_json, d.timestamp, "
      "t.score FROM (" +
      inner + ") t JOIN documents d ON d.rowid = t.rid ORDER BY t.score DESC, t.rid";

  auto reader = impl_->take_reader();
  std::vector<SearchHit> hits;
  if (plain) {
    const InterruptWhenCancelled interrupt(*reader, cancel);
    // one snapshot for the facts, the rows and the hits
    SQLite::Transaction snapshot(*reader, SQLite::TransactionBehavior::DEFERRED);
    const std::optional<std::uint64_t> known = impl_->begin_snapshot(*reader);
    // a few rows are looked up one by one rather than reading every row's
    // facts again after each commit
    const std::size_t few = impl_->options.rows_read_one_by_one;
    const auto facts_for = [&](std::size_t rows) -> std::shared_ptr<const RowFacts> {
      if (auto kept = impl_->kept_facts(known)) return kept;
      return rows <= few ? nullptr : impl_->facts_of_snapshot(*reader, known);
    };
    // helpers gather rowid ranges on reader connections of their own, in
    // the same commit's snapshot
    Impl* impl = impl_.get();
    const std::size_t helpers = impl->options.walk_helpers;
    const AskForHelp ask_for_help = [impl, helpers](const std::shared_ptr<RangeWalk>& walk) {
      for (std::size_t i = 0; i < helpers; ++i) {
        // a job that starts after the search returned touches only the walk
        runtime::blocking_pool().submit([impl, walk] {
          if (walk->gathering.enter()) impl->help_walk(*walk);
        });
      }
    };
    const AskForHelp ask_for_scoring = [helpers](const std::shared_ptr<RangeWalk>& walk) {
      for (std::size_t i = 0; i < helpers; ++i) runtime::blocking_pool().submit([walk] { walk->help_score(); });
    };
    const auto best = best_of_plain_query(*reader, *tq.match, query.max_results, query.categories, facts_for, known,
                                          impl->options.rows_walked_alone, ask_for_help, ask_for_scoring, cancel);
    RowLookup document(*reader,
                       "SELECT id, category, title, body, entity_id, sub_id, screen, metadata_json, timestamp "
                       "FROM documents WHERE rowid = ?1");
    for (const auto& row : best) {
      if (document.find(row.rowid)) hits.push_back(hit_of(document.row(), row.score, query.text));
    }
  } else {
    const InterruptWhenCancelled interrupt(*reader, cancel);
    SQLite::Statement q(*reader, sql);
    int at = 1;
    if (tq.match) q.bind(at++, static_cast<std::int64_t>(query.max_results));
    if (tq.match) q.bind(at++, *tq.match);
    for (const auto& p : tq.predicates) {
      if (p.integer) {
        q.bind(at++, static_cast<std::int64_t>(std::stoll(p.value)));
      } else {
        q.bind(at++, p.value);
      }
    }
    if (query.categories) {
      for (SearchCategory c : *query.categories) q.bind(at++, std::string(category_name(c)));
    }
    if (query.project_id) q.bind(at++, *query.project_id);
    q.bind(at++, static_cast<std::int64_t>(query.max_results));
    while (q.executeStep()) hits.push_back(hit_of(q, q.getColumn(9).getDouble(), query.text));
  }
  impl_->give_back(std::move(reader));
  return hits;
}

}  // namespace corvanta::daemon::search
