#include "corvanta/files/files.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "corvanta/testkit/temp.h"

namespace corvanta::files {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::write_file;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), p.string());
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteAtomic, WritesContentWithExactlyTheGivenMode) {
  struct Case {
    std::string name;
    std::optional<mode_t> existing;  // mode of a file already there
    mode_t mode;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"new secret file", std::nullopt, 0600, "secret"},
      {"existing 0644 file becomes 0600", 0644, 0600, "token-2"},
      {"existing 0600 file becomes 0644", 0600, 0644, "{\n  \"a\": 1\n}"},
      {"bits the umask would strip", 0600, 0666, "shared"},
      {"empty content", 0644, 0640, ""},
      {"content with a NUL and a long tail", std::nullopt, 0600, std::string("a\0b", 3) + std::string(200000, 'x')},
  };
  mode_t old_umask = ::umask(077);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir / "daemon.token";
    if (c.existing) {
      write_file(path, "old content that is longer than the new one");
      ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
    }
    write_atomic(path, c.content, c.mode);
    EXPECT_EQ(read_file(path), c.content);
    EXPECT_EQ(mode_of(path), c.mode);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"daemon.token"});
  }
  ::umask(old_umask);
}

TEST(WriteAtomic, CreatesMissingParentFolders) {
  TempDir dir;
  auto path = dir / "a" / "b" / "config.json";
  write_atomic(path, "{}");
  EXPECT_EQ(read_file(path), "{}");
  EXPECT_EQ(mode_of(path), 0644u);
}

// Sets a file-size limit for the process while it lives; writes past it fail
// with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

// The destination is a non-empty folder, so the final rename fails.
TEST(WriteAtomic, FailedRenameLeavesTheOldEntryAndNoTemporaryFile) {
  TempDir dir;
  auto path = dir / "state";
  write_file(path / "inside.txt", "kept");
  try {
    write_atomic(path, std::string(64 * 1024, 'n'));
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::is_a_directory);
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(path / "inside.txt"), "kept");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state"});
}

TEST(WriteAtomic, FailedWriteBeforeTheRenameKeepsTheOldContent) {
  TempDir dir;
  auto path = dir / "providers.json";
  write_file(path, "old providers");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  {
    FileSizeLimit limit(4096);
    try {
      write_atomic(path, std::string(64 * 1024, 'n'), 0600);
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::file_too_large);
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(read_file(path), "old providers");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"providers.json"});
}

TEST(WriteAtomic, RejectsPathsItCannotWrite) {
  TempDir dir;
  write_file(dir / "plain", "a file, not a folder");
  const std::vector<fs::path> paths = {dir / "plain" / "child.json", dir.path() / ""};
  for (const auto& path : paths) {
    SCOPED_TRACE(path.string());
    try {
      write_atomic(path, "x");
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(dir / "plain"), "a file, not a folder");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"plain"});
  }
}

// Readers racing two writers only ever see one whole version.
TEST(WriteAtomic, ReadersNeverSeeAPartialFile) {
  TempDir dir;
  auto path = dir / "config.json";
  const std::string a(300000, 'a'), b(300000, 'b');
  write_atomic(path, a);
  std::atomic<bool> done{false};
  std::vector<std::jthread> writers;
  for (const auto* content : {&a, &b}) {
    writers.emplace_back([&, content] {
      for (int i = 0; i < 30; ++i) write_atomic(path, *content);
    });
  }
  std::jthread stopper([&] {
    for (auto& w : writers) w.join();
    done = true;
  });
  int reads = 0;
  while (!done || reads == 0) {
    auto seen = read_file(path);
    ++reads;
    ASSERT_TRUE(seen == a || seen == b) << "partial file of " << seen.size() << " bytes";
  }
  stopper.join();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
}

std::string account_home() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_dir : "";
}

TEST(Folders, HomeComesFromHomeElseTheAccountEntry) {
  ASSERT_FALSE(account_home().empty());
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"/srv/someone", "/srv/someone"},
      {"", account_home()},
      {std::nullopt, account_home()},
  };
  for (const auto& [home, expected] : cases) {
    SCOPED_TRACE(home.value_or("<unset>"));
    ScopedEnv env("HOME", home);
    EXPECT_EQ(home_dir(), fs::path(expected));
    EXPECT_EQ(global_dir(), fs::path(expected) / ".corvanta");
  }
}

TEST(Folders, ConfigFolderTakesOnlyAnAbsoluteXdgConfigHome) {
  ScopedEnv home("HOME", "/home/tester");
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"/etc/xdg-user", "/etc/xdg-user"},
      {"relative/config", "/home/tester/.config"},
      {"", "/home/tester/.config"},
      {std::nullopt, "/home/tester/.config"},
  };
  for (const auto& [xdg, expected] : cases) {
    SCOPED_TRACE(xdg.value_or("<unset>"));
    ScopedEnv env("XDG_CONFIG_HOME", xdg);
    EXPECT_EQ(config_dir(), fs::path(expected));
    EXPECT_EQ(app_data_dir(), fs::path(expected) / "corvanta");
  }
}

}  // namespace
}  // namespace corvanta::files
