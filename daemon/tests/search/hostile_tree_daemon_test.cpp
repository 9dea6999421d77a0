// A project folder with links out of it, a hard link to the daemon's token,
// a name that is not UTF-8 and a very deep chain of folders, searched and
// indexed through the real daemon: nothing outside the folder is read, the
// daemon's token is never served, and the walks stay within their bounds.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/repo_index.h"
#include "corvanta/protocol/search.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/hostile_tree.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::daemon::search {
namespace {

namespace fs = std::filesystem;
using protocol::ResponseKind;
using testkit::Daemon;
using testkit::HostileTree;

std::string registry_with(const fs::path& dir) {
  return R"({"version":"1.0.0","projects":{"p1":{"id":"p1","name":"hostile","path":")" + dir.string() +
         R"(","created_at":"2026-01-01T00:00:00Z","last_opened":"2026-01-01T00:00:00Z"}}})";
}

template <auto Kind>
const auto& answer(const protocol::WsMessage& m) {
  const auto& r = std::get<protocol::WsResponse>(m.payload);
  const auto* data = protocol::record_of<Kind>(r);
  if (data == nullptr) {
    const auto* e = r.get_if<protocol::ErrorData>();
    throw std::runtime_error("unexpected answer " + std::string(protocol::response_variant_name(r.kind)) + ": " +
                             (e ? e->message : std::string()));
  }
  return *data;
}

class HostileTreeDaemon : public ::testing::Test {
 protected:
  void start() {
    daemon_ = Daemon::with_home_files({{".corvanta/project_registry.json", registry_with(tree_.project())}});
    ws_ = daemon_->authenticated();
  }
  std::vector<protocol::SearchHitInfo> search(const std::string& query) {
    const auto m = daemon_->request(*ws_, "s" + std::to_string(++n_), "HybridSearch",
                                    R"({"query":")" + query + R"(","project_id":"p1","categories":["file"]})");
    return answer<ResponseKind::HybridSearchResults>(m).results;
  }

  testkit::TempDir dir_;
  HostileTree tree_{dir_.path()};
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<testkit::WsClient> ws_;
  int n_ = 0;
};

TEST_F(HostileTreeDaemon, HybridSearchReadsNothingOutsideTheFolderAndNeverTheDaemonsToken) {
  start();
  tree_.link_hard(daemon_->home() / ".corvanta" / "daemon.token", "src/token.txt");
  std::set<std::string> titles;
  for (const auto& hit : search("needle")) {
    EXPECT_EQ(hit.snippet.find(HostileTree::kOutsideCanary), std::string::npos) << hit.title;
    titles.insert(hit.title);
  }
  // build/ is a folder the content search passes over
  EXPECT_EQ(titles, (std::set<std::string>{"src/main.py", std::string(HostileTree::kBadNameShown)}));
  EXPECT_TRUE(search(std::string(HostileTree::kOutsideCanary)).empty());
  // the token's own text, found through its other name, is not served
  EXPECT_TRUE(search(daemon_->token().substr(0, 24)).empty());
}

// An entry that turns between a file of the project and a link out of it
// while searches run: no search answers with a line of the outside file.
TEST_F(HostileTreeDaemon, AnEntryFlippingBetweenAFileAndALinkOutNeverServesAnOutsideLine) {
  start();
  const fs::path src = tree_.project() / "src";
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    // the name always exists: each turn renames a fresh file or link over it
    for (std::size_t i = 0; !stop; ++i) {
      std::error_code ec;
      fs::remove(src / ".next", ec);
      if (i % 2 == 0) {
        fs::create_symlink("../../victim/outside.py", src / ".next", ec);
      } else {
        std::ofstream(src / ".next") << "needle flip inside\n";
      }
      fs::rename(src / ".next", src / "flip.py", ec);
    }
  });
  std::size_t outside = 0;
  std::size_t flip_hits = 0;
  for (int i = 0; i < 1500; ++i) {
    for (const auto& hit : search("needle")) {
      if (hit.snippet.find(HostileTree::kOutsideCanary) != std::string::npos) ++outside;
      if (hit.title == "src/flip.py") ++flip_hits;
    }
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(outside, 0u);
  EXPECT_GT(flip_hits, 0u) << "the flipping file was never searched while it was one";
}

TEST_F(HostileTreeDaemon, TheIndexFollowsNoLinkOutAndNamesNothingOutside) {
  start();
  const auto indexed = daemon_->request(*ws_, "i", "IndexRepository",
                                        R"({"project_id":"p1","path":")" + tree_.project().string() + R"("})");
  EXPECT_EQ(answer<ResponseKind::RepoIndexed>(indexed).total_files, 2u);
  const auto found = daemon_->request(*ws_, "q", "SearchSymbols", R"({"project_id":"p1","query":"function"})");
  std::set<std::string> named;
  for (const auto& s : answer<ResponseKind::SymbolSearchResults>(found).symbols) named.insert(s.name + " " + s.file);
  EXPECT_EQ(named, (std::set<std::string>{"inside_function src/main.py",
                                          "bad_name_function " + std::string(HostileTree::kBadNameShown)}));
}

// A chain of 10,000 folders: the index and the search answer soon, within a
// bound of memory, and each of them again gives the same answer.
TEST_F(HostileTreeDaemon, AChainOfTenThousandFoldersIsWalkedWithinBoundsOfMemoryAndTime) {
  tree_.chain(10'000);
  start();
  // Under AddressSanitizer the daemon holds over a gigabyte before its
  // first request (the sanitizer's own maps), so there the bound is on what
  // the walks add, doubled for the shadow and red zones of what they hold.
#if defined(__SANITIZE_ADDRESS__)
  const std::size_t bound_kib = daemon_->memory_kib("VmHWM") + 2 * 200u * 1024;
#else
  const std::size_t bound_kib = 200u * 1024;
#endif
  const auto began = std::chrono::steady_clock::now();
  for (int round = 0; round < 4; ++round) {
    const auto indexed = daemon_->request(*ws_, "i" + std::to_string(round), "IndexRepository",
                                          R"({"project_id":"p1","path":")" + tree_.project().string() + R"("})");
    EXPECT_EQ(answer<ResponseKind::RepoIndexed>(indexed).total_files, 2u);
    EXPECT_FALSE(search("needle").empty());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::minutes(1));
  EXPECT_LT(daemon_->memory_kib("VmHWM"), bound_kib) << "peak resident memory";
}

}  // namespace
}  // namespace corvanta::daemon::search
