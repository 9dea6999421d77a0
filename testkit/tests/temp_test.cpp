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

// A socket bound to 127.0.0.1:port, or -1.
int bound(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

TEST(FreePort, GivesABindableLoopbackPort) {
  auto port = free_port();
  ASSERT_GT(port, 0);
  const int fd = bound(port);
  EXPECT_GE(fd, 0);
  ::close(fd);
}

TEST(FreePort, PairGivesTwoAdjacentBindablePorts) {
  for (int i = 0; i < 5; ++i) {
    const std::uint16_t port = free_port_pair();
    ASSERT_GT(port, 0);
    ASSERT_LT(port, 65535);
    const int first = bound(port);
    const int second = bound(static_cast<std::uint16_t>(port + 1));
    EXPECT_GE(first, 0) << port;
    EXPECT_GE(second, 0) << port + 1;
    ::close(first);
    ::close(second);
  }
}

}  // namespace
}  // namespace corvanta::testkit
