#include "corvanta/testkit/hostile_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace corvanta::testkit {

namespace fs = std::filesystem;

namespace {

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

[[noreturn]] void failed(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

HostileTree::HostileTree(const fs::path& base) : project_(base / "project"), victim_(base / "victim") {
  const std::string canary(kOutsideCanary);
  put(victim_ / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY----- " + canary + " needle\n");
  put(victim_ / "outside.py", "def outside_function():\n    return '" + canary + " needle'\n");
  put(victim_ / "index.html", "<h1>" + canary + " needle</h1>\n");
  put(project_ / "build" / "index.html", "<h1>inside needle</h1>\n");
  put(project_ / "src" / "main.py", "def inside_function():\n    return 'needle inside'\n");
  put(project_ / std::string(kBadName), "def bad_name_function():\n    return 'needle bad'\n");
  fs::create_directory_symlink("../victim", project_ / "dist");
  fs::create_directory_symlink("../victim", project_ / "lib");
  fs::create_symlink("../../victim/outside.py", project_ / "src" / "link_out.py");
}

HostileTree::~HostileTree() {
  // a chain deeper than a path can name is taken down from its deepest
  // folder, one name at a time
  for (const auto& [rel, levels] : chains_) {
    const int top = ::open((project_ / rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) continue;
    int at = top;
    std::size_t depth = 0;
    while (depth < levels) {
      const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (next < 0) break;
      if (at != top) ::close(at);
      at = next;
      ++depth;
    }
    ::unlinkat(at, "deepest.py", 0);
    while (depth > 0) {
      const int up = ::openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      if (up < 0) break;
      at = up;
      ::unlinkat(at, "d", AT_REMOVEDIR);
      --depth;
    }
    ::close(at);
  }
}

void HostileTree::link_hard(const fs::path& file, const std::string& rel) const {
  fs::create_directories((project_ / rel).parent_path());
  fs::create_hard_link(file, project_ / rel);
}

void HostileTree::chain(std::size_t levels, const std::string& rel) {
  fs::create_directories(project_ / rel);
  int at = ::open((project_ / rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) failed("open " + rel);
  for (std::size_t i = 0; i < levels; ++i) {
    if (::mkdirat(at, "d", 0755) != 0 && errno != EEXIST) failed("mkdir");
    const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    if (next < 0) failed("open d");
    at = next;
  }
  const int f = ::openat(at, "deepest.py", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (f >= 0) {
    const std::string_view text = "def deepest_function():\n    return 'needle deep'\n";
    if (::write(f, text.data(), text.size()) < 0) {
    }
    ::close(f);
  }
  ::close(at);
  chains_.emplace_back(rel, levels);
}

}  // namespace corvanta::testkit
