// ReadProjectFile through the real daemon over a real WebSocket: a file of
// a real project folder read, cut past the view's bound, and the paths that
// lead out of the folder, folders and binary files refused.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <string>

#include "corvanta/json/write.h"
#include "corvanta/protocol/core.h"
#include "corvanta/protocol/projects.h"
#include "corvanta/testkit/daemon.h"
#include "corvanta/testkit/temp.h"
#include "handlers/projects/project_file.h"

#include "daemon_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = corvanta::protocol;
namespace json = corvanta::json;
using corvanta::daemon::handlers::projects::kProjectFileViewBytes;
using corvanta::daemon::handlers::testing::answer;
using corvanta::daemon::handlers::testing::DaemonTest;
using corvanta::testkit::Daemon;
using corvanta::testkit::TempDir;
using corvanta::testkit::write_file;
using ::testing::StartsWith;

// Gives the text as a JSON string with its quotes, so that paths can be spliced into a request
// whatever characters they hold.
std::string quoted(const std::string& s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

// Gives each test a fresh daemon and one project, a subfolder of the temporary folder. That leaves
// room beside the project for files that lie outside it and are still removed with the test.
class ProjectFileDaemon : public DaemonTest {
 protected:
  TempDir work_{"corvanta-project-file"};
  fs::path root_;
  std::string id_;

  void SetUp() override {
    use(std::make_unique<Daemon>());
    root_ = work_ / "proj";
    fs::create_directories(root_ / "src");
    const auto r = call("CreateProject", R"({"name":"proj","path":)" + quoted(root_.string()) + "}");
    const auto* created = r.get_if<protocol::ProjectRefData>();
    // A fatal failure in SetUp keeps the test's body from running, so no test goes on with an
    // empty id_.
    ASSERT_NE(created, nullptr) << answer(r);
    id_ = created->id;
  }

  // An empty project stands for the fixture's own, so this helper cannot send an empty project id.
  protocol::WsResponse read(const std::string& path, const std::string& project = "") {
    return call("ReadProjectFile",
                R"({"project_id":)" + quoted(project.empty() ? id_ : project) + R"(,"path":)" + quoted(path) + "}");
  }
};

TEST_F(ProjectFileDaemon, ReadsATextFileByItsRelativeOrAbsolutePath) {
  write_file(root_ / "src" / "main.py", "def main():\n    print('hé')\n");
  // Three spellings of one file. The answer gives the same path for each, relative to the project
  // and without "./" or the doubled slash.
  for (const std::string& path :
       {std::string("src/main.py"), (root_ / "src" / "main.py").string(), std::string("./src//main.py")}) {
    const auto r = read(path);
    const auto* file = r.get_if<protocol::ProjectFileData>();
    ASSERT_NE(file, nullptr) << path << ": " << answer(r);
    EXPECT_EQ(file->path, "src/main.py");
    EXPECT_EQ(file->content, "def main():\n    print('hé')\n");
    // The size is in bytes: 12 for the first line and 17 for the second, where é takes two in
    // UTF-8.
    EXPECT_EQ(file->size, 29u);
    EXPECT_FALSE(file->truncated);
  }
}

TEST_F(ProjectFileDaemon, CutsALongFileAtALineEndAndSaysSo) {
  // With its newline each line is 100 bytes, so a cut at a line end leaves a multiple of 100.
  const std::string line(99, 'x');
  std::string text;
  while (text.size() <= kProjectFileViewBytes + 5000) text += line + "\n";
  write_file(root_ / "big.txt", text);
  const auto r = read("big.txt");
  const auto* file = r.get_if<protocol::ProjectFileData>();
  ASSERT_NE(file, nullptr) << answer(r);
  EXPECT_TRUE(file->truncated);
  // The size is that of the whole file and not of the part shown, so a reader can tell how much is
  // missing.
  EXPECT_EQ(file->size, text.size());
  EXPECT_LE(file->content.size(), kProjectFileViewBytes);
  EXPECT_EQ(file->content.size() % 100, 0u);  // whole lines only
  EXPECT_EQ(file->content, text.substr(0, file->content.size()));
}

TEST_F(ProjectFileDaemon, RefusesWhatIsNotATextFileOfTheProject) {
  const fs::path outside = work_ / "secret.txt";
  write_file(outside, "not yours\n");
  fs::create_directories(work_ / "elsewhere");
  write_file(work_ / "elsewhere" / "x.txt", "not yours either\n");
  write_file(root_ / "src" / "ok.txt", "fine\n");
  // Two links lead out, one to a file and one to a folder, and a third stays inside. The last is
  // served, so a link is judged by where it leads.
  fs::create_symlink(outside, root_ / "leak.txt");
  fs::create_directory_symlink(work_ / "elsewhere", root_ / "linked");
  fs::create_symlink(root_ / "src" / "ok.txt", root_ / "inside-link.txt");
  // The length is given because a string made from the bare literal would end at the zero byte.
  write_file(root_ / "image.bin", std::string("PNG\0\x01\x02", 6));
  // The byte e9 followed by a newline is not valid UTF-8, so this counts as binary although it has
  // no zero byte.
  write_file(root_ / "latin1.txt", "caf\xe9\n");
  // Nobody writes to this pipe, so an ordinary blocking open for reading would wait for ever; the
  // refusal has to come without that.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);

  // Any ".." is refused with 400, even in src/../src/ok.txt, which would end up inside the
  // project. A path that leads out in another way gets 403. The last case expects only the kind of
  // a served answer.
  struct Case {
    std::string path;
    std::string expected;  // the answer's start
  } const cases[] = {
      {"", "400 The file's path is empty"},
      {"../secret.txt", "400 The path ../secret.txt goes up with '..'"},
      {"src/../src/ok.txt", "400 The path src/../src/ok.txt goes up with '..'"},
      {outside.string(), "403 The path " + outside.string() + " leads outside the project's folder"},
      {"leak.txt", "403 The path leak.txt leads outside the project's folder"},
      {"linked/x.txt", "403 The path linked/x.txt leads outside the project's folder"},
      {"missing.txt", "404 File missing.txt not found in the project"},
      {"nofolder/missing.txt", "404 File nofolder/missing.txt not found in the project"},
      {"src", "400 src is a folder, not a file"},
      {"pipe", "400 pipe is not a regular file"},
      {"image.bin", "400 image.bin is a binary file"},
      {"latin1.txt", "400 latin1.txt is a binary file"},
      {"inside-link.txt", "ProjectFile"},
  };
  for (const auto& c : cases) EXPECT_THAT(answer(read(c.path)), StartsWith(c.expected)) << c.path;
  EXPECT_EQ(answer(read("src/ok.txt", "no-such-project")), "404 Project no-such-project not found");
}

// A folder of the project swapped, back and forth, with a link to a folder
// outside while the window reads a file in it: every read is of the inside
// file, or refused.
TEST_F(ProjectFileDaemon, AFolderSwappedWithALinkOutNeverServesTheOutsideFile) {
  write_file(root_ / "d" / "f.txt", "inside\n");
  write_file(work_ / "outside" / "f.txt", "OUTSIDE\n");
  fs::create_directory_symlink(work_ / "outside", root_ / "d.other");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string a = (root_ / "d").string();
    // RENAME_EXCHANGE swaps the two names in one atomic step, so "d" exists at every moment,
    // either as the folder or as the link.
    const std::string b = (root_ / "d.other").string();
    while (!stop) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int served = 0;
  for (int i = 0; i < 1000; ++i) {
    const auto r = read("d/f.txt");
    // The checks in this loop are EXPECT and not ASSERT: leaving the test early would destroy a
    // thread not yet joined, which ends the whole process.
    if (const auto* file = r.get_if<protocol::ProjectFileData>()) {
      EXPECT_EQ(file->content, "inside\n");
      ++served;
    } else {
      EXPECT_EQ(answer(r).find("OUTSIDE"), std::string::npos);
    }
  }
  // Has to come before the join, which would otherwise wait for a loop that does not end.
  stop = true;
  swapper.join();
  // If every read were refused, the checks above would hold without a file ever being served.
  EXPECT_GT(served, 0);
}

// The checkpoint store's copies and the daemon's own files are never shown,
// whatever name the project gives them.
TEST_F(ProjectFileDaemon, TheStoreAndTheDaemonsOwnFilesAreNotShown) {
  write_file(root_ / ".corvanta" / ".checkpoints" / "copy.txt", "an old copy\n");
  // A relative link target is resolved from the link's own folder, so "store" leads to the
  // project's checkpoint store under a harmless name.
  fs::create_directory_symlink(".corvanta/.checkpoints", root_ / "store");
  const fs::path token = d_->home() / ".corvanta" / "daemon.token";
  ASSERT_TRUE(fs::exists(token));
  // A hard link has no target to resolve: token.txt is a regular file inside the project by its
  // path, so it must be recognised as the same file as the token. Such a link needs both folders
  // on one filesystem.
  ASSERT_EQ(::link(token.c_str(), (root_ / "token.txt").c_str()), 0);
  // The refusal repeats the path as it was asked for, so the answer for "store/copy.txt" does not
  // show where the link leads.
  for (const std::string path : {".corvanta/.checkpoints/copy.txt", "store/copy.txt"})
    EXPECT_THAT(answer(read(path)), StartsWith("403 The path " + path + " lies in the project's checkpoint store"))
        << path;
  EXPECT_THAT(answer(read("token.txt")), StartsWith("403 The path token.txt is one of the daemon's own files"));
}

}  // namespace
