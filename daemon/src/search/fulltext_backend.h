#pragma once
// The full-text back end: the daemon's own records (chats, plans, tasks,
// agent and bot activity, changelog entries, test results) in a SQLite FTS5
// index in one folder, ranked by a per-field BM25 with the title boosted.
//
// Files in the folder: index.db (WAL) and writer.lock, on which the writer
// holds an flock(2) for its whole life. The kernel drops that lock when the
// process ends, however it ends, so the lock file is never deleted and a
// second live writer (in this process or another) is refused.
//
// Writes go into one transaction that the commit loop commits every 300 ms
// when something is pending, force_commit() at once, and close() (orderly
// shutdown) last. Searches and counts read the last commit through
// connections of their own. Every call blocks: run it on the blocking pool.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "search/search.h"

namespace corvanta::daemon::search {

// The writer lock of the folder is held by a live writer.
class IndexLockedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FullTextBackend final : public SearchBackend {
 public:
  struct Options {
    std::chrono::milliseconds commit_interval{300};
    // Queries of plain words (one phrase, or phrases OR-ed, none limited to
    // a field, no exact field) are ranked from FTS5's rows directly rather
    // than row by row in SQL; off, every query is ranked in SQL (the same
    // hits in the same order, slower for frequent words).
    bool rank_plain_queries_directly = true;
    // Such a query matching at most this many rows reads each one's lengths
    // and category by itself; one matching more reads those of every row
    // once per commit and keeps them.
    std::size_t rows_read_one_by_one = 2'000;
    // Such a query walks its matching rows in rowid ranges; when the first
    // range promises at least this many rows in all, up to `walk_helpers`
    // threads of the blocking pool gather ranges beside the searching one.
    std::size_t rows_walked_alone = 20'000;
    std::size_t walk_helpers = 3;
    // open() returns once the writer lock is held; the check of the index
    // (a move aside included) and its tables are made on a thread of their
    // own, tried again once after a second when they fail. Every call waits
    // for them and throws what they failed with.
    bool check_in_background = false;
  };

  // Opens or creates the index in `folder` (created with its parents) and
  // starts the commit loop. An index whose schema fingerprint differs from
  // this build's, or that SQLite finds corrupt, is renamed aside
  // (index.db.<reason>-<unix time>, never deleted) and made afresh; the
  // start-up check then rebuilds it. Throws IndexLockedError when another
  // writer holds the folder, std::runtime_error for anything else.
  static std::shared_ptr<FullTextBackend> open(const std::filesystem::path& folder, Options options);
  static std::shared_ptr<FullTextBackend> open(const std::filesystem::path& folder) { return open(folder, Options{}); }

  ~FullTextBackend() override;
  FullTextBackend(const FullTextBackend&) = delete;
  FullTextBackend& operator=(const FullTextBackend&) = delete;

  // chat, plan, task, agent, bot, changelog, test_result.
  std::vector<SearchCategory> supported_categories() const override;
  std::string_view index_name() const override { return "the search index"; }
  // Throws QueryError for a text the query language refuses; max_results 0
  // and an empty category list give no hits without asking the index.
  std::vector<SearchHit> search(const SearchQuery& query, const runtime::CancellationToken& cancel) override;
  // Replaces the document with that id; visible after the next commit.
  void index_document(SearchDocument document) override;
  // Replaces each, then commits at once.
  void index_documents(std::vector<SearchDocument> documents) override;
  // Deletes the document with that id; visible after the next commit.
  void remove_document(const std::string& id) override;

  // Commits whatever is written now.
  void force_commit();
  // Live documents of the last commit.
  std::uint64_t document_count();
  // Calls fn with the id, title and body of every document of the last
  // commit whose id starts with `id_prefix`, in id order.
  void for_each_document(
      std::string_view id_prefix,
      const std::function<void(std::string_view id, std::string_view title, std::string_view body)>& fn);
  // Stops the commit loop and commits what is pending; later writes throw.
  // Idempotent; the destructor calls it.
  void close();

  // Waits for the check of the index; throws what it failed with.
  void wait_until_checked() const;

  // Why the index was renamed aside at open ("fingerprint", "corrupt"), or
  // empty when it opened as it was. Waits for the check.
  const std::string& moved_aside_reason() const;
  const std::filesystem::path& folder() const { return folder_; }

  struct Impl;

 private:
  explicit FullTextBackend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::filesystem::path folder_;
};

// The text that identifies the index's layout (tables, tokenizer, rank). An
// index stored under another text is made afresh.
std::string_view index_fingerprint();

}  // namespace corvanta::daemon::search
