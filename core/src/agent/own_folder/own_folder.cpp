/*
 * Opens, creates, lists and reads folders that belong to a project, going through
 * files::ProjectRoot handles so that links inside the project are not followed unnoticed. open()
 * and make() first open the project itself and then the relative folder beneath it. The returned
 * handle is what entries() and read_text() work on. A missing folder is an ordinary empty result
 * for open(), while other failures become errors whose text names the path.
 */
#include "corvanta/agent/own_folder/own_folder.h"

#include <fmt/format.h>

#include <cerrno>

#include <stdexcept>
#include <string>
#include <system_error>

#include "corvanta/files/files.h"
#include "corvanta/log/log.h"
#include "corvanta/text/quoted.h"
#include "corvanta/text/utf8.h"

namespace corvanta::agent::own_folder {

namespace fs = std::filesystem;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_core::agent::own_folder"); }

// The first component of `rel` that is a link: the kernel only says that
// one of them is.
std::string first_link(const files::ProjectRoot& root, std::string_view rel) {
  // Opens ever longer prefixes until one fails as a link: for "a/b/c" it tries "a", "a/b", then
  // "a/b/c". Any other failure ends the search, and the whole path is named instead.
  std::size_t end = 0;
  while (end < rel.size()) {
    end = rel.find('/', end + 1);
    if (end == std::string_view::npos) end = rel.size();
    try {
      root.open_folder(rel.substr(0, end));
    } catch (const files::BeneathError& e) {
      if (e.code() == files::BeneathProblem::is_link) return std::string(rel.substr(0, end));
      break;
    }
  }
  return std::string(rel);
}

std::runtime_error refusal(const files::ProjectRoot& root, std::string_view rel, const files::BeneathError& e) {
  if (e.code() == files::BeneathProblem::is_link)
    return std::runtime_error(
        fmt::format("{} is a link: refused", text::quoted_path(root.path() / first_link(root, rel))));
  return std::runtime_error(
      fmt::format("{} cannot be opened: {}", text::quoted_path(root.path() / std::string(rel)), e.code().message()));
}

}  // namespace

std::optional<files::ProjectRoot> open(const fs::path& project, std::string_view rel, Link link) {
  std::optional<files::ProjectRoot> root;
  try {
    root.emplace(project);
  } catch (const files::BeneathError& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw std::runtime_error(fmt::format("{} cannot be opened: {}", text::quoted_path(project), e.code().message()));
  }
  try {
    return root->open_folder(rel);
  } catch (const files::BeneathError& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    const std::runtime_error refused = refusal(*root, rel, e);
    // Only a link can be tolerated, and only when the caller asked for it. Other failures are
    // thrown whatever the link setting is.
    if (e.code() != files::BeneathProblem::is_link || link == Link::refused) throw refused;
    lg().warn("Ignoring {}", refused.what());
    return std::nullopt;
  }
}

files::ProjectRoot make(const fs::path& project, std::string_view rel) {
  std::error_code ec;
  // The error code is not looked at, because a project that could not be created fails to open
  // just below, with a message.
  fs::create_directories(project, ec);
  std::optional<files::ProjectRoot> root;
  try {
    root.emplace(project);
  } catch (const files::BeneathError& e) {
    throw std::runtime_error(fmt::format("{} cannot be opened: {}", text::quoted_path(project), e.code().message()));
  }
  try {
    return root->make_folder(rel);
  } catch (const files::BeneathError& e) {
    throw refusal(*root, rel, e);
  }
}

std::vector<files::BeneathEntry> entries(const files::ProjectRoot& folder, std::string_view rel) {
  try {
    return rel.empty() ? folder.list("") : folder.open_folder(rel).list("");
  } catch (const std::exception&) {
    // Callers cannot tell a missing or unreadable folder from an empty one.
    return {};
  }
}

std::string read_text(const files::ProjectRoot& folder, std::string_view rel) {
  std::string text = folder.read(rel, files::max_file_bytes());
  if (!text::is_valid_utf8(text))
    throw std::system_error(EILSEQ, std::generic_category(), "stream did not contain valid UTF-8");
  return text;
}

}  // namespace corvanta::agent::own_folder
