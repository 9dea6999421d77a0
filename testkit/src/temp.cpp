#include "corvanta/testkit/temp.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace corvanta::testkit {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::string templ = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  }
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // a test may leave read-only folders behind; give write access back first
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedUmask::ScopedUmask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(old_)); }

TestHome::TestHome() : env_("HOME", home_.path().string()) {}

namespace {

// A socket bound to 127.0.0.1:port (0: any free port), or -1 when that port
// is taken; throws when no socket can be made at all. With `shared`, the
// socket has SO_REUSEADDR and so lets a listener with SO_REUSEADDR bind the
// port beside it, while every other bind of it, and every choice of a free
// port, passes it by.
int bind_loopback(std::uint16_t port, bool shared = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  if (shared && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    ::close(fd);
    throw std::runtime_error("SO_REUSEADDR failed: " + std::string(std::strerror(errno)));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    ::close(fd);
    if (port != 0) return -1;
    throw std::runtime_error("bind failed: " + std::string(std::strerror(error)));
  }
  return fd;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("getsockname failed: " + std::string(std::strerror(errno)));
  }
  return ntohs(addr.sin_port);
}

}  // namespace

// The ports handed out stay bound by this process until it ends, their
// sockets never closed: a port that was let go between the asking and the
// listener's bind could be taken by anything on the machine meanwhile.
std::uint16_t free_port() { return bound_port(bind_loopback(0, true)); }

std::uint16_t free_port_pair() {
  // Tried below the kernel's ephemeral range (32768 up on Linux): the ports
  // it hands out, to listeners and to every client connection, come in runs,
  // and a busy machine's connections in TIME_WAIT hold most neighbours of
  // the port it gives, which the places held without SO_REUSEADDR need free.
  thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> below_ephemeral(10000, 32767 - 21);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::uint16_t port = static_cast<std::uint16_t>(below_ephemeral(pick));
    const int first = bind_loopback(port, true);
    if (first < 0) continue;
    const int second = bind_loopback(static_cast<std::uint16_t>(port + 1), true);
    // The desktop reuses a healthy daemon it finds at port + 11 or + 21.
    // Those are held without SO_REUSEADDR (not listening, so a probe is
    // refused at once): no daemon of a test beside this one can take them
    // and be found by this one's window.
    const int eleventh = bind_loopback(static_cast<std::uint16_t>(port + 11));
    const int twenty_first = bind_loopback(static_cast<std::uint16_t>(port + 21));
    if (second >= 0 && eleventh >= 0 && twenty_first >= 0) return port;
    for (const int fd : {first, second, eleventh, twenty_first}) {
      if (fd >= 0) ::close(fd);
    }
  }
  throw std::runtime_error("no two adjacent free ports on 127.0.0.1");
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << content;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

void plant_link(const fs::path& at, const fs::path& target) {
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

std::map<std::string, std::string> tree_snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    const fs::file_status st = it->symlink_status();
    const std::string mode = std::to_string(static_cast<unsigned>(st.permissions()));
    std::string& entry = out[p.lexically_relative(folder).string()];
    if (fs::is_symlink(st))
      entry = "link -> " + fs::read_symlink(p).string();
    else if (fs::is_directory(st))
      entry = "folder " + mode;
    else
      entry = "file " + mode + " " + read_file(p);
  }
  return out;
}

}  // namespace corvanta::testkit
