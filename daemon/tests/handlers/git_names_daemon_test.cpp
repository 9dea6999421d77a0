// File names that are not UTF-8 through the Git screen's requests, on the
// real daemon and a real WebSocket client, in a trusted and an untrusted
// project: listed in the file-name form, taken back in that form by every
// request, and each answer checked against plain git in the same repository.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "corvanta/json/write.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/git.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/protocol/variants.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/plain_git.h"
#include "corvanta/text/file_name.h"
#include "corvanta/text/utf8.h"

namespace corvanta::daemon::handlers::git {
namespace {

namespace fs = std::filesystem;
using protocol::ResponseKind;
using testkit::Daemon;
using testkit::init_repo;
using testkit::run_git;
using testkit::TempDir;
using testkit::WsClient;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kLatin = "latin\xE9.txt";  // ISO 8859-1 "é"
const std::string kStray = "new\xFF.txt";    // a byte no encoding of text has
const std::string kUtf8 =
    "gr\xC3\xBC\xC3\x9F"
    "e.txt";

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A JSON string of any text.
std::string js(const std::string& s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

// A JSON string of a name in the file-name form.
std::string name_json(const std::string& name) {
  std::string out;
  json::write_string(out, text::file_name_text(name));
  return out;
}

std::vector<std::string_view> split_nul(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\0');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Plain git's own view of the working tree: "<XY> <path>" per entry of
// `status --porcelain=v2 -z` ("??" for an untracked file).
std::set<std::string> git_status(const fs::path& repo) {
  std::set<std::string> out;
  const std::string z = run_git(repo, {"status", "--porcelain=v2", "-z", "--untracked-files=all"});
  for (std::string_view r : split_nul(z)) {
    if (r.starts_with("? ")) out.insert("?? " + std::string(r.substr(2)));
    if (!r.starts_with("1 ")) continue;
    std::size_t at = 0;
    for (int i = 0; i < 8; ++i) at = r.find(' ', at) + 1;
    out.insert(std::string(r.substr(2, 2)) + " " + std::string(r.substr(at)));
  }
  return out;
}

// Plain git's counts of the unstaged side by path ("added/removed").
std::map<std::string, std::string> git_numstat(const fs::path& repo) {
  std::map<std::string, std::string> out;
  const std::string z = run_git(repo, {"diff", "--numstat", "-z"});
  for (std::string_view r : split_nul(z)) {
    const auto tab1 = r.find('\t');
    const auto tab2 = r.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) continue;
    out[std::string(r.substr(tab2 + 1))] =
        std::string(r.substr(0, tab1)) + "/" + std::string(r.substr(tab1 + 1, tab2 - tab1 - 1));
  }
  return out;
}

std::string answer(const protocol::WsResponse& r) {
  if (const auto* e = r.get_if<protocol::ErrorData>()) return std::to_string(e->code) + " " + e->message;
  return std::string(protocol::response_variant_name(r.kind));
}

class GitNamesDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon = std::make_unique<Daemon>();
    window = daemon->authenticated();
  }

  protocol::WsResponse ask(WsClient& ws, const std::string& kind, const std::string& data) {
    return std::get<protocol::WsResponse>(daemon->request(ws, "r" + std::to_string(++n), kind, data).payload);
  }
  template <ResponseKind K>
  auto ask_for(WsClient& ws, const std::string& kind, const std::string& data) {
    auto r = ask(ws, kind, data);
    const auto* rec = protocol::record_of<K>(r);
    if (rec == nullptr) throw std::runtime_error(kind + " answered " + answer(r));
    return *rec;
  }

  // A registered project with one committed file whose name is not UTF-8,
  // changed since, one UTF-8 name changed the same way, and one untracked
  // file whose name is not UTF-8.
  fs::path project(const std::string& name, bool trusted) {
    const fs::path repo = work.path() / name;
    init_repo(repo);
    write(repo / kLatin, "one\n");
    write(repo / kUtf8, "one\n");
    run_git(repo, {"add", "--", kLatin, kUtf8});
    run_git(repo, {"commit", "-q", "-m", "base"});
    write(repo / kLatin, "one\ntwo\nthree\n");
    write(repo / kUtf8, "uno\n");
    write(repo / kStray, "x\n");
    const std::string at = js(repo.string());
    EXPECT_EQ(answer(ask(*window, "CreateProject", "{\"name\":\"" + name + "\",\"path\":" + at + "}")),
              "ProjectCreated");
    if (trusted) {
      EXPECT_EQ(ask_for<ResponseKind::ProjectTrust>(*window, "SetProjectTrust",
                                                    "{\"project_path\":" + at + ",\"trusted\":true}")
                    .trusted,
                true);
    }
    return repo;
  }

  TempDir work;
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<WsClient> window;
  int n = 0;
};

TEST_F(GitNamesDaemon, ANameThatIsNotUtf8IsListedDiffedStagedUnstagedAndDiscarded) {
  const auto tokens = daemon->scoped_tokens(R"(["git"])");
  auto narrow = daemon->authenticated(tokens[0]);
  struct Mode {
    const char* name;
    bool trusted;
    WsClient* client;
  };
  const Mode modes[] = {{"trusted-window", true, window.get()},
                        {"untrusted-window", false, window.get()},
                        {"trusted-narrow", true, narrow.get()},
                        {"untrusted-narrow", false, narrow.get()}};
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    WsClient& ws = *mode.client;
    const fs::path repo = project(mode.name, mode.trusted);
    const std::string pp = "{\"project_path\":" + js(repo.string());
    auto paths = [&](std::vector<std::string> names) {
      std::string list;
      for (const auto& name : names) list += (list.empty() ? "" : ",") + name_json(name);
      return pp + ",\"paths\":[" + list + "]}";
    };

    // the listing: each entry as git lists it, with git's counts
    const auto counts = git_numstat(repo);
    ASSERT_EQ(counts.at(kLatin), "2/0");
    const auto list = ask_for<ResponseKind::ChangedFileList>(ws, "ListChangedFiles", pp + "}");
    std::set<std::string> listed;
    for (const auto& f : list.files) {
      listed.insert(f.area + " " + f.path);
      if (f.area == "unstaged") {
        EXPECT_EQ(std::to_string(f.lines_added) + "/" + std::to_string(f.lines_removed), counts.at(f.path))
            << text::utf8_lossy(f.path);
      }
    }
    EXPECT_EQ(listed, (std::set<std::string>{"unstaged " + kLatin, "unstaged " + kUtf8, "untracked " + kStray}));
    EXPECT_EQ(git_status(repo), (std::set<std::string>{".M " + kLatin, ".M " + kUtf8, "?? " + kStray}));

    // the diff: git's own, of that file
    const auto diff = ask_for<ResponseKind::FileDiffResult>(
        ws, "GetFileDiff", pp + ",\"file_path\":" + name_json(kLatin) + ",\"staged\":false}");
    EXPECT_EQ(diff.file_path, kLatin);
    EXPECT_EQ(diff.diff, text::utf8_lossy(run_git(repo, {"diff", "--", kLatin})));
    EXPECT_THAT(diff.diff, HasSubstr("\n+two\n+three\n"));

    // staged and unstaged by those names, with the UTF-8 one beside them
    EXPECT_EQ(ask_for<ResponseKind::FilesStaged>(ws, "StageFiles", paths({kLatin, kStray, kUtf8})).count, 3u);
    EXPECT_EQ(git_status(repo), (std::set<std::string>{"M. " + kLatin, "M. " + kUtf8, "A. " + kStray}));
    const auto staged = ask_for<ResponseKind::FileDiffResult>(
        ws, "GetFileDiff", pp + ",\"file_path\":" + name_json(kStray) + ",\"staged\":true}");
    EXPECT_EQ(staged.diff, text::utf8_lossy(run_git(repo, {"diff", "--cached", "--", kStray})));
    EXPECT_THAT(staged.diff, HasSubstr("\n+x\n"));
    EXPECT_EQ(ask_for<ResponseKind::FilesUnstaged>(ws, "UnstageFiles", paths({kLatin, kStray})).count, 2u);
    EXPECT_EQ(git_status(repo), (std::set<std::string>{".M " + kLatin, "M. " + kUtf8, "?? " + kStray}));

    // discarded: the committed version is back
    EXPECT_EQ(ask_for<ResponseKind::FilesDiscarded>(ws, "DiscardFiles", paths({kLatin})).count, 1u);
    EXPECT_EQ(read(repo / kLatin), "one\n");
    EXPECT_EQ(git_status(repo), (std::set<std::string>{"M. " + kUtf8, "?? " + kStray}));
  }
}

// What travels is UTF-8 text in which a valid UTF-8 name is as it is and
// any other keeps its bytes, never U+FFFD; a text that is no name's form is
// refused before anything changes.
TEST_F(GitNamesDaemon, TheFrameCarriesTheNamesFormAndATextOfNoNameIsRefused) {
  const fs::path repo = project("frame", false);
  const std::string pp = "{\"project_path\":" + js(repo.string());
  window->send_text(testkit::ws_request("raw", "ListChangedFiles", pp + "}"));
  std::string frame;
  while (frame.find("ChangedFileList") == std::string::npos) {
    auto next = window->receive(Daemon::kWait);
    ASSERT_TRUE(next.has_value());
    frame = *next;
  }
  EXPECT_TRUE(text::is_valid_utf8(frame));
  EXPECT_THAT(frame, HasSubstr(R"("path":"latin\u0000e9.txt")"));
  EXPECT_THAT(frame, HasSubstr(R"("path":"new\u0000ff.txt")"));
  EXPECT_THAT(frame, HasSubstr("\"path\":\"" + kUtf8 + "\""));
  EXPECT_THAT(frame, Not(HasSubstr("\xEF\xBF\xBD")));

  const auto before = git_status(repo);
  for (const char* bad : {R"("latin\u0000E9.txt")", R"("latin\u0000e")", R"("\u0000c3\u0000a9")"}) {
    SCOPED_TRACE(bad);
    const auto r = ask(*window, "StageFiles", pp + ",\"paths\":[\"new\\u0000ff.txt\"," + bad + "]}");
    EXPECT_THAT(answer(r), HasSubstr("expected a file name"));
  }
  EXPECT_EQ(git_status(repo), before);
}

// A name that matches nothing, taken as plain git takes it: staging
// refuses the whole request, as git add does, naming it, and stages none of
// the others; unstaging takes the others back, as git reset does, and names
// it rather than counting it.
TEST_F(GitNamesDaemon, ANameThatMatchesNothingIsNamedAndTakenAsGitTakesIt) {
  const std::string nope = "nope\xE9.txt";
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    const fs::path repo = project(trusted ? "unmatched-trusted" : "unmatched-untrusted", trusted);
    const std::string pp = "{\"project_path\":" + js(repo.string());
    const auto before = git_status(repo);
    const auto r = ask(*window, "StageFiles", pp + ",\"paths\":[" + name_json(kLatin) + "," + name_json(nope) + "]}");
    EXPECT_THAT(answer(r), HasSubstr("pathspec 'nope"));
    EXPECT_EQ(git_status(repo), before);

    run_git(repo, {"add", "--", kLatin});
    const auto unstaged = ask_for<ResponseKind::FilesUnstaged>(
        *window, "UnstageFiles", pp + ",\"paths\":[" + name_json(nope) + "," + name_json(kLatin) + "]}");
    EXPECT_EQ(unstaged.count, 1u);
    EXPECT_EQ(unstaged.unmatched, std::optional(std::vector<std::string>{nope}));
    EXPECT_EQ(git_status(repo), before);
    // all of them known: nothing is named
    run_git(repo, {"add", "--", kLatin});
    const auto all =
        ask_for<ResponseKind::FilesUnstaged>(*window, "UnstageFiles", pp + ",\"paths\":[" + name_json(kLatin) + "]}");
    EXPECT_EQ(all.count, 1u);
    EXPECT_EQ(all.unmatched, std::nullopt);

    // a folder is known by what git holds beneath it, not by a name that
    // only starts with it
    fs::create_directories(repo / "dir");
    write(repo / "dir" / "x.txt", "x\n");
    write(repo / "dir-a.txt", "a\n");
    run_git(repo, {"add", "--", "dir/x.txt", "dir-a.txt"});
    const auto folder =
        ask_for<ResponseKind::FilesUnstaged>(*window, "UnstageFiles", pp + ",\"paths\":[\"dir\",\"di\"]}");
    EXPECT_EQ(folder.count, 1u);
    EXPECT_EQ(folder.unmatched, std::optional(std::vector<std::string>{"di"}));
    const auto status = git_status(repo);
    EXPECT_TRUE(status.contains("?? dir/x.txt"));
    EXPECT_TRUE(status.contains("A. dir-a.txt"));
  }
}

// A repository whose folder is named otherwise than in UTF-8, reached with
// the window's token: its worktrees are listed by their folders' bytes, and
// the listing's name of the folder is taken back by the next request.
TEST_F(GitNamesDaemon, WorktreesAreListedByTheirFoldersBytes) {
  const fs::path repo = work.path() / "r\xE9po";
  init_repo(repo);
  write(repo / "a.txt", "a\n");
  run_git(repo, {"add", "--", "a.txt"});
  run_git(repo, {"commit", "-q", "-m", "base"});
  const fs::path tree = work.path() / "tree\xFF";
  run_git(repo, {"worktree", "add", "-q", "-b", "side", "--", tree.string()});

  const auto list = ask_for<ResponseKind::WorktreeList>(*window, "ListProjectWorktrees",
                                                        "{\"project_path\":" + name_json(repo.string()) + "}");
  std::set<std::string> folders;
  for (const auto& w : list.worktrees) folders.insert(w.path);
  EXPECT_EQ(folders, (std::set<std::string>{repo.string(), tree.string()}));
  // the worktree's folder as listed names that folder again
  write(tree / "b.txt", "b\n");
  const auto changed = ask_for<ResponseKind::ChangedFileList>(*window, "ListChangedFiles",
                                                              "{\"project_path\":" + name_json(tree.string()) + "}");
  ASSERT_EQ(changed.files.size(), 1u);
  EXPECT_EQ(changed.files[0].path, "b.txt");

  // the branch's changes against main: every name git lists, with its lines
  write(tree / kLatin, "1\n2\n");
  run_git(tree, {"add", "--", "b.txt", kLatin});
  run_git(tree, {"commit", "-q", "-m", "side work"});
  const auto diff = ask_for<ResponseKind::BranchDiffResult>(
      *window, "GetBranchDiff", "{\"project_path\":" + name_json(repo.string()) + ",\"branch_name\":\"side\"}");
  const std::string z = run_git(repo, {"diff", "--name-only", "-z", "main", "side"});
  std::vector<std::string> by_git;
  for (auto name : split_nul(z))
    if (!name.empty()) by_git.emplace_back(name);
  EXPECT_EQ(diff.changed_files, by_git);
  EXPECT_EQ(diff.changed_files, (std::vector<std::string>{"b.txt", kLatin}));
  EXPECT_EQ(diff.lines_added, 3u);
}

}  // namespace
}  // namespace corvanta::daemon::handlers::git
