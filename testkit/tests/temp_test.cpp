#include "corvanta/testkit/temp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace corvanta::testkit {
namespace {

TEST(TempDir, RemovesItsTreeEvenWithReadOnlyFolders) {
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.path();
    write_file(dir / "a/b/c.txt", "x");
    std::filesystem::permissions(dir / "a/b", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    ASSERT_TRUE(std::filesystem::exists(dir / "a/b/c.txt"));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TestHome, PointsHomeAtAFreshFolderAndRestoresIt) {
  const char* before = std::getenv("HOME");
  std::string old = before ? before : "";
  {
    TestHome home;
    EXPECT_EQ(std::getenv("HOME"), home.home().string());
    EXPECT_TRUE(std::filesystem::is_empty(home.home()));
    EXPECT_NE(home.home(), home.work());
  }
  EXPECT_EQ(std::string(std::getenv("HOME") ? std::getenv("HOME") : ""), old);
}

TEST(FreePort, GivesABindableLoopbackPort) {
  auto port = free_port();
  ASSERT_GT(port, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

}  // namespace
}  // namespace corvanta::testkit
