// The search file watcher on real files with real inotify.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "corvanta/testkit/temp.h"
#include "search/watcher.h"

namespace corvanta::daemon::search {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the watcher handed over, as an index would hold it: id to document.
class RecordingIndex {
 public:
  // Both callbacks hold a pointer to this index, so it must outlive the watcher that gets the
  // sink. They run while the test thread polls, hence the lock in each method.
  WatchSink sink() {
    return WatchSink{[this](SearchDocument d) {
                       std::lock_guard l(mutex_);
                       // A changed file comes in under the same id and replaces its document, so
                       // size() counts distinct files and not events.
                       docs_[d.id] = d;
                       ++calls_;
                     },
                     [this](const std::string& id) {
                       std::lock_guard l(mutex_);
                       // Removing an id that was never added does nothing, so a delete may arrive
                       // for a file that was not indexed.
                       docs_.erase(id);
                       ++calls_;
                     }};
  }
  // Returns a copy made under the lock, so the caller can read it while the watcher goes on
  // changing the map.
  std::optional<SearchDocument> get(const std::string& id) const {
    std::lock_guard l(mutex_);
    auto it = docs_.find(id);
    if (it == docs_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const {
    std::lock_guard l(mutex_);
    return docs_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SearchDocument> docs_;
  int calls_ = 0;
};

// Polls every 10 ms until the condition holds or the limit is over. It returns as soon as it can,
// so the long default costs time only when a test fails.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return cond();
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folders must be there before the watcher starts, since a missing one is skipped at the
    // start.
    for (const char* f : {"plans", "changelog", "flows"}) fs::create_directories(home_.home() / ".corvanta" / f);
    watcher_ = start_search_watcher(index_.sink(), default_watched_folders());
  }
  // Every event handled and no task running.
  void settle() {
    // Zero covers only paths the watcher already knows of. Tests therefore wait for a marker file
    // first and call this afterwards.
    ASSERT_TRUE(eventually([&] { return watcher_->busy_paths() == 0; }));
  }
  fs::path dir(const char* name) const { return home_.home() / ".corvanta" / name; }

  // The order matters: members are destroyed from the last to the first, so the watcher goes
  // before the index its sink points to, and both before the folders on disk.
  testkit::TestHome home_;
  RecordingIndex index_;
  std::unique_ptr<SearchWatcher> watcher_;
};

// Follows one file through create, change and delete, and checks that the folder decides category
// and screen. The full path serves as both id and entity id, and the title is the file name
// without its extension.
TEST_F(WatcherTest, CreateChangeAndDeleteFollowTheFiles) {
  const fs::path plan = dir("plans") / "roadmap.md";
  testkit::write_file(plan, "# Roadmap\nfirst");
  ASSERT_TRUE(eventually([&] { return index_.get(plan.string()).has_value(); }));
  auto d = *index_.get(plan.string());
  EXPECT_EQ(d.category, SearchCategory::plan);
  EXPECT_EQ(d.title, "roadmap");
  EXPECT_EQ(d.screen, "plans");
  EXPECT_EQ(d.entity_id, plan.string());
  EXPECT_EQ(d.metadata_json, "{}");
  EXPECT_EQ(d.project_id, std::nullopt);

  testkit::write_file(plan, "# Roadmap\nsecond");
  ASSERT_TRUE(eventually([&] { return index_.get(plan.string())->body == "# Roadmap\nsecond"; }));

  const fs::path flow = dir("flows") / "login.json";
  // The same kind of text file gets another category here only because it lies in flows, and JSON
  // is indexed as raw text.
  testkit::write_file(flow, R"({"steps":[]})");
  ASSERT_TRUE(eventually([&] { return index_.get(flow.string()).has_value(); }));
  EXPECT_EQ(index_.get(flow.string())->category, SearchCategory::test_result);
  EXPECT_EQ(index_.get(flow.string())->screen, "testflow");
  EXPECT_EQ(index_.get(flow.string())->body, R"({"steps":[]})");

  const fs::path entry = dir("changelog") / "today.md";
  testkit::write_file(entry, "shipped");
  ASSERT_TRUE(eventually([&] { return index_.get(entry.string()).has_value(); }));
  EXPECT_EQ(index_.get(entry.string())->category, SearchCategory::changelog);

  fs::remove(plan);
  // The document has to go when its file goes, with no restart or new scan asked for by the test.
  ASSERT_TRUE(eventually([&] { return !index_.get(plan.string()).has_value(); }));
}

// Five files that must leave no document, then one that must. The extension is compared with its
// case, and ".md" alone is a name without an extension.
TEST_F(WatcherTest, OtherExtensionsAndEmptyFilesAreNotIndexed) {
  testkit::write_file(dir("plans") / "LOUD.MD", "text");
  testkit::write_file(dir("plans") / ".md", "text");
  testkit::write_file(dir("plans") / "notes.yaml", "text");
  testkit::write_file(dir("plans") / "empty.md", "");
  // These two bytes can never occur in valid UTF-8, so the file has a good extension but no
  // readable text.
  testkit::write_file(dir("plans") / "bad.md", "\xff\xfe");
  testkit::write_file(dir("plans") / "marker.md", "m");  // written last: when it is in, the others were handled
  ASSERT_TRUE(eventually([&] { return index_.get((dir("plans") / "marker.md").string()).has_value(); }));
  settle();
  // Only the marker is left. A count also catches a document stored under an unexpected id.
  EXPECT_EQ(index_.size(), 1u);
}

// An inotify watch does not reach into subfolders. The inner folder and its file can exist before
// a watch is set on the outer one, so a new folder has to be scanned as well as watched.
TEST_F(WatcherTest, ALateSubfolderIsWatchedAndScanned) {
  const fs::path sub = dir("plans") / "later" / "deeper";
  fs::create_directories(sub);
  testkit::write_file(sub / "inside.md", "found");
  ASSERT_TRUE(eventually([&] { return index_.get((sub / "inside.md").string()).has_value(); }));
  // By now the folder is known, so this file tests the new watch and not the scan.
  testkit::write_file(sub / "second.json", "{}");
  ASSERT_TRUE(eventually([&] { return index_.get((sub / "second.json").string()).has_value(); }));
  // The category comes from the watched folder at the top, however deep the file lies.
  EXPECT_EQ(index_.get((sub / "inside.md").string())->category, SearchCategory::plan);
}

// Each file is gone right after it is written, so the work for the write may still be running when
// the delete arrives. A late result must not bring the document back. Twenty rounds give that
// overlap more chances to occur.
TEST_F(WatcherTest, AChangeThenADeleteEndsRemoved) {
  for (int round = 0; round < 20; ++round) {
    const fs::path f = dir("plans") / ("churn" + std::to_string(round) + ".md");
    testkit::write_file(f, "content " + std::to_string(round));
    fs::remove(f);
  }
  // written last: when it is in, the watcher has read every event before it
  // (a settle alone can come before the kernel's queue was read)
  const fs::path marker = dir("plans") / "marker.md";
  testkit::write_file(marker, "m");
  ASSERT_TRUE(eventually([&] { return index_.get(marker.string()).has_value(); }));
  // The marker shows that the events were read, but work on the churn files may still be under
  // way.
  settle();
  // whatever order the events came in, the deletion was the last word
  EXPECT_EQ(index_.size(), 1u);
}

TEST_F(WatcherTest, OnlyLinksThatStayInTheWatchedFolderAreRead) {
  testkit::write_file(home_.work() / "secret.md", "root:x:0:0 outside words");
  testkit::write_file(dir("changelog") / "entry.md", "changelog words");
  testkit::write_file(dir("plans") / "real.md", "inside words");
  const fs::path out_link = dir("plans") / "passwd.md";
  const fs::path sibling_link = dir("plans") / "sibling.md";
  const fs::path in_link = dir("plans") / "alias.md";
  fs::create_symlink(home_.work() / "secret.md", out_link);
  // another watched folder is still outside this one
  fs::create_symlink(dir("changelog") / "entry.md", sibling_link);
  // A link that stays inside is indexed under its own path, with the text of the file it points
  // to.
  fs::create_symlink(dir("plans") / "real.md", in_link);
  testkit::write_file(dir("plans") / "marker.md", "m");  // written last: when it is in, the others were handled
  ASSERT_TRUE(eventually([&] { return index_.get((dir("plans") / "marker.md").string()).has_value(); }));
  settle();
  // The streamed text is evaluated only if the check fails, which is just when there is a document
  // to read.
  EXPECT_FALSE(index_.get(out_link.string()).has_value()) << index_.get(out_link.string())->body;
  EXPECT_FALSE(index_.get(sibling_link.string()).has_value());
  ASSERT_TRUE(index_.get(in_link.string()).has_value());
  EXPECT_EQ(index_.get(in_link.string())->body, "inside words");
}

// No folder is made under this home, so the start must succeed with nothing to watch and no work
// pending.
TEST(SearchWatcher, MissingFoldersAreSkipped) {
  testkit::TestHome home;
  RecordingIndex index;
  auto watcher = start_search_watcher(index.sink(), default_watched_folders());
  EXPECT_EQ(watcher->busy_paths(), 0u);
}

}  // namespace
}  // namespace corvanta::daemon::search
