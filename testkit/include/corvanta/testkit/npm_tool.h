#pragma once
// A real program from npm for end-to-end tests (model command-line tools,
// MCP servers): the one scripts/setup installed from a lock in the source
// tree (testkit/model_cli) when it is that version, else installed once per
// build tree (under $CORVANTA_BUILD_DIR/test-tools, else a temporary
// folder) and reused; nullopt with the reason when npm cannot install it
// here (offline, no npm).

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

// The pinned install of the source tree whose build tree runs the tests:
// the build's cache names its source folder.
inline std::optional<std::filesystem::path> pinned_install(const std::string& package, const std::string& version,
                                                           const std::string& bin_name) {
  namespace fs = std::filesystem;
  const char* build = std::getenv("CORVANTA_BUILD_DIR");
  if (!build) return std::nullopt;
  std::error_code ec;
  const fs::path cache = fs::path(build) / "CMakeCache.txt";
  if (!fs::exists(cache, ec)) return std::nullopt;
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  const std::string text = read_file(cache);
  const auto at = text.find("\n" + key);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + 1 + key.size();
  const fs::path prefix = fs::path(text.substr(start, text.find('\n', start) - start)) / "testkit" / "model_cli";
  const fs::path manifest = prefix / "node_modules" / package / "package.json";
  const fs::path bin = prefix / "node_modules" / ".bin" / bin_name;
  if (!fs::exists(manifest, ec) || !fs::exists(bin, ec)) return std::nullopt;
  if (read_file(manifest).find("\"version\": \"" + version + "\"") == std::string::npos) return std::nullopt;
  return bin;
}

inline NpmTool npm_tool(const std::string& package, const std::string& version, const std::string& bin_name) {
  namespace fs = std::filesystem;
  if (auto pinned = pinned_install(package, version, bin_name))
    return {pinned, "", pinned->parent_path().parent_path().parent_path()};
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
