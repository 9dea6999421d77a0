#include "corvanta/testkit/temp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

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

// A socket bound to 127.0.0.1:port and listening, or -1; `shared` sets
// SO_REUSEADDR first, as the listeners the ports are for do.
int listening(std::uint16_t port, bool shared) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (shared) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0) return fd;
  ::close(fd);
  return -1;
}

// The port a bind to port 0 gets.
std::uint16_t any_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  return ok ? ntohs(addr.sin_port) : 0;
}

// Each port given is held until its listener binds it: a listener with
// SO_REUSEADDR binds it (again after one before it ended), while neither a
// plain bind nor a choice of any free port takes it.
TEST(FreePort, ThePortsGivenAreHeldForTheirListener) {
  std::vector<std::uint16_t> ports{free_port()};
  for (int i = 0; i < 3; ++i) {
    const std::uint16_t pair = free_port_pair();
    ASSERT_LT(pair, 65535);
    ports.push_back(pair);
    ports.push_back(static_cast<std::uint16_t>(pair + 1));
  }
  for (const std::uint16_t port : ports) {
    SCOPED_TRACE(port);
    ASSERT_GT(port, 0);
    const int plain = listening(port, false);
    EXPECT_EQ(plain, -1) << "a plain bind took the port";
    if (plain >= 0) ::close(plain);
    for (int run = 0; run < 2; ++run) {
      const int fd = listening(port, true);
      EXPECT_GE(fd, 0);
      ::close(fd);
    }
  }
  for (int i = 0; i < 2000; ++i) {
    const std::uint16_t any = any_port();
    ASSERT_EQ(std::count(ports.begin(), ports.end(), any), 0) << "port 0 got the held port " << any;
  }
}

}  // namespace
}  // namespace corvanta::testkit
