#pragma once
// A project folder as a downloaded archive may bring it: build and library
// folders that are links out of it, a link to an outside file, a hard link
// to one of the daemon's own files, a name that is not UTF-8 and, when
// asked, a chain of folders deeper than any walk should go. What lies
// outside carries kOutsideCanary, so a test finds any byte of it that was
// read, sent or uploaded.
//
//   testkit::HostileTree tree(dir.path());
//   tree.link_hard(daemon->home() / ".corvanta/daemon.token", "build/token.txt");

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::testkit {

class HostileTree {
 public:
  static constexpr std::string_view kOutsideCanary = "OUTSIDE-CANARY-7f3a";
  // a file name with two bytes that start no UTF-8 sequence
  static constexpr std::string_view kBadName = "bad\xff\xfename.py";
  // kBadName as it is shown: U+FFFD for each bad byte
  static constexpr std::string_view kBadNameShown = "bad\xef\xbf\xbd\xef\xbf\xbdname.py";

  // Makes `base`/project and `base`/victim:
  //   victim/id_ed25519, victim/outside.py (def outside_function), victim/index.html
  //   project/dist -> ../victim, project/lib -> ../victim,
  //   project/src/link_out.py -> ../../victim/outside.py,
  //   project/build/index.html, project/src/main.py (def inside_function),
  //   project/<kBadName> (def bad_name_function)
  // Every text file of the project holds the word "needle".
  explicit HostileTree(const std::filesystem::path& base);
  ~HostileTree();
  HostileTree(const HostileTree&) = delete;
  HostileTree& operator=(const HostileTree&) = delete;

  const std::filesystem::path& project() const { return project_; }
  const std::filesystem::path& victim() const { return victim_; }

  // A hard link at project/`rel` to `file` (which must lie on the same file system).
  void link_hard(const std::filesystem::path& file, const std::string& rel) const;
  // A chain of `levels` folders named "d" below project/`rel`, made without
  // ever holding a path longer than one name; its deepest folder holds
  // deepest.py (def deepest_function). Removed when the tree goes.
  void chain(std::size_t levels, const std::string& rel = "deep");

 private:
  std::filesystem::path project_;
  std::filesystem::path victim_;
  std::vector<std::pair<std::string, std::size_t>> chains_;
};

}  // namespace corvanta::testkit
