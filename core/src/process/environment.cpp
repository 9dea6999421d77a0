#include <unistd.h>

#include <array>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "corvanta/process/command.h"
#include "process/resolve.h"

extern "C" char** environ;

namespace corvanta::process {

namespace fs = std::filesystem;

namespace {

// The name is one of `suffixes` or ends in "_" and one of them (any case).
template <std::size_t N>
bool ends_in_word(std::string_view name, const std::array<std::string_view, N>& suffixes) {
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view suffix : suffixes) {
    if (upper == suffix) return true;
    if (upper.size() > suffix.size() && upper.ends_with(suffix) && upper[upper.size() - suffix.size() - 1] == '_') {
      return true;
    }
  }
  return false;
}

// This process's environment without the names `drop` refuses.
template <class Drop>
std::map<std::string, std::string, std::less<>> own_environment_without(Drop drop) {
  std::map<std::string, std::string, std::less<>> vars;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    std::string_view entry(*p);
    auto eq = entry.find('=');
    // an entry without "=" or with an empty name cannot be passed on faithfully
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = entry.substr(0, eq);
    if (drop(name)) continue;
    vars.insert_or_assign(std::string(name), std::string(entry.substr(eq + 1)));
  }
  return vars;
}

}  // namespace

bool is_secret_name(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kSuffixes = {"API_KEY",  "TOKEN",      "SECRET",      "SECRET_KEY",
                                                                "PASSWORD", "ACCESS_KEY", "PRIVATE_KEY", "PAT"};
  return ends_in_word(name, kSuffixes);
}

bool is_credential_name(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kSuffixes = {"KEY",    "SECRET",      "PASSWORD",
                                                                "PASSWD", "CREDENTIALS", "WEBHOOK_URL"};
  return is_secret_name(name) || ends_in_word(name, kSuffixes);
}

Environment Environment::clean() { return Environment{}; }

Environment Environment::inherited() {
  Environment env;
  env.vars_ = own_environment_without(is_secret_name);
  return env;
}

Environment Environment::without_credentials() {
  Environment env;
  env.vars_ = own_environment_without(is_credential_name);
  return env;
}

Environment& Environment::set(std::string name, std::string value) {
  vars_.insert_or_assign(std::move(name), std::move(value));
  return *this;
}

Environment& Environment::unset(std::string_view name) {
  if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
  return *this;
}

Environment& Environment::pass(std::string_view name) {
  if (const char* value = std::getenv(std::string(name).c_str())) set(std::string(name), value);
  return *this;
}

std::optional<std::string> Environment::get(std::string_view name) const {
  if (auto it = vars_.find(name); it != vars_.end()) return it->second;
  return std::nullopt;
}

std::string ExitStatus::describe() const {
  if (signal != 0) {
    const char* what = ::strsignal(signal);
    return what ? fmt::format("killed by signal {} ({})", signal, what) : fmt::format("killed by signal {}", signal);
  }
  return fmt::format("exit status {}", code);
}

namespace detail {

namespace {

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

fs::path resolve_program(const Command& command) {
  const std::string& program = command.program;
  if (program.empty()) throw Error("program not found: (empty name)");
  if (program.find('/') != std::string::npos) {
    fs::path p(program);
    if (p.is_relative() && !command.cwd.empty()) p = command.cwd / p;
    std::error_code ec;
    if (!fs::exists(p, ec)) throw Error(fmt::format("program not found: {}", program));
    return fs::absolute(p, ec);
  }
  std::string path;
  if (auto child_path = command.env.get("PATH")) {
    path = *child_path;
  } else if (const char* own = std::getenv("PATH")) {
    path = own;
  } else {
    path = "/usr/local/bin:/usr/bin:/bin";
  }
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // an empty entry means the working folder, as for execvp
    std::error_code ec;
    fs::path base = dir.empty() ? (command.cwd.empty() ? fs::current_path(ec) : command.cwd) : fs::path(dir);
    if (base.is_relative() && !command.cwd.empty()) base = command.cwd / base;
    fs::path candidate = base / program;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  throw Error(fmt::format("program not found: {}", program));
}

bool is_git_program(const fs::path& exe) {
  auto named = [](const fs::path& p) {
    const std::string name = p.filename().string();
    return name == "git" || name == "gh" || name.starts_with("git-");
  };
  if (named(exe)) return true;
  std::error_code ec;
  const fs::path real = fs::canonical(exe, ec);
  return !ec && named(real);
}

}  // namespace detail
}  // namespace corvanta::process
