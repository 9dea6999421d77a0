// The real-daemon fixture under parallel tests: no port it starts the
// daemon with can be taken by another test first.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/testkit/daemon.h"

namespace {

namespace fs = std::filesystem;
using corvanta::testkit::Daemon;

// The command lines of this process's children named corvanta-daemon.
std::vector<std::vector<std::string>> daemon_command_lines() {
  std::vector<std::vector<std::string>> out;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.find("(corvanta-daemon)") == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != self) continue;
    std::ifstream cmdline(it->path() / "cmdline");
    std::vector<std::string> args;
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    out.push_back(std::move(args));
  }
  return out;
}

// Listens on 127.0.0.1:port; -1 when it cannot.
int hold_port(unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Another test's server taking whatever port the daemon was told to use
// while the daemon is still starting: the fixture's daemon serves anyway.
TEST(DaemonFixture, APortTakenBeforeTheDaemonBindsItDoesNotFailTheStart) {
  std::atomic<bool> started{false};
  std::vector<int> held;
  std::thread taker([&] {
    std::set<unsigned> tried;
    while (!started) {
      for (const auto& args : daemon_command_lines()) {
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
          if (args[i] != "--port" && args[i] != "--health-port") continue;
          const unsigned port = static_cast<unsigned>(std::stoul(args[i + 1]));
          if (port == 0 || !tried.insert(port).second) continue;
          if (const int fd = hold_port(port); fd >= 0) held.push_back(fd);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::unique_ptr<Daemon> d;
  std::string failure;
  try {
    d = std::make_unique<Daemon>();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  started = true;
  taker.join();
  for (int fd : held) ::close(fd);
  ASSERT_TRUE(d) << failure;
  EXPECT_NE(d->port(), d->health_port());
  EXPECT_NO_THROW(d->authenticated());
}

}  // namespace
