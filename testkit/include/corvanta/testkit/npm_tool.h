#pragma once
// A real program from npm for end-to-end tests (model command-line tools,
// MCP servers), installed once per build tree (under
// $CORVANTA_BUILD_DIR/test-tools, else a temporary folder) and reused;
// nullopt with the reason when npm cannot install it here (offline, no npm).

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "corvanta/process/command.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::testkit {

struct NpmTool {
  std::optional<std::filesystem::path> bin;
  std::string why_not;
  // The install folder: its node_modules holds the package.
  std::filesystem::path prefix;
};

inline NpmTool npm_tool(const std::string& package, const std::string& version, const std::string& bin_name) {
  namespace fs = std::filesystem;
  static TempDir fallback("corvanta-npm-tools");
  const char* build = std::getenv("CORVANTA_BUILD_DIR");
  std::string folder_name = package + "@" + version;
  for (char& c : folder_name) {
    if (c == '/') c = '+';
  }
  const fs::path prefix = (build ? fs::path(build) / "test-tools" : fallback.path()) / folder_name;
  const fs::path bin = prefix / "node_modules" / ".bin" / bin_name;
  std::error_code ec;
  fs::create_directories(prefix, ec);
  // tests run as separate processes at once: one installs, the others wait
  const int lock = ::open((prefix.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) ::close(fd);
    }
  } unlock{lock};
  if (lock >= 0) ::flock(lock, LOCK_EX);
  if (fs::exists(bin, ec)) return {bin, "", prefix};
  // one failed attempt per build tree: the tests after it skip at once
  // instead of each waiting for the registry again
  const fs::path failed = prefix.string() + ".failed";
  if (fs::exists(failed, ec)) return {std::nullopt, read_file(failed), prefix};
  auto give_up = [&](std::string why) -> NpmTool {
    write_file(failed, why);
    return {std::nullopt, std::move(why), prefix};
  };
  process::Command install{
      "npm",
      {"install", "--prefix", prefix.string(), "--no-audit", "--no-fund", "--loglevel=error", package + "@" + version}};
  // well inside the 120-s limit of one test: a slow registry skips the test
  install.time_limit = std::chrono::seconds(90);
  try {
    process::Result r = process::run(install);
    if (!r.status.success() || !fs::exists(bin, ec)) {
      return give_up("npm could not install " + package + "@" + version + " (" + r.status.describe() +
                     "): " + r.err.substr(0, 500));
    }
  } catch (const process::Error& e) {
    return give_up(std::string("npm is not available: ") + e.what());
  }
  return {bin, "", prefix};
}

}  // namespace corvanta::testkit
