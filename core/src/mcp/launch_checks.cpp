// The launch checks of an MCP server's command, arguments and environment.
// They narrow what a stored server may start; they are no sandbox: an
// allowed launcher such as `node -e` or `npx -y <package>` still runs
// whatever it is given.

#include <fmt/format.h>

#include <array>
#include <filesystem>

#include "corvanta/mcp/mcp.h"
#include "corvanta/text/unicode_case.h"

namespace corvanta::mcp {

namespace {

constexpr std::array<std::string_view, 8> kAllowedCommands = {"npx", "node", "python3", "python",
                                                              "uvx", "deno", "bun",     "cloudflared"};
constexpr std::array<char, 12> kForbiddenInCommand = {';', '|', '&', '$', '`', '(', ')', '<', '>', '\n', '\r', '\0'};
constexpr std::array<char, 4> kForbiddenInArgument = {';', '|', '&', '`'};
// Names that make a launcher or its interpreter load or run code of the
// caller's choosing; every LD_ name (LD_PRELOAD, LD_AUDIT, ...) too.
constexpr std::array<std::string_view, 16> kBlockedEnvVars = {"PATH",
                                                              "HOME",
                                                              "SHELL",
                                                              "NODE_PATH",
                                                              "LD_PRELOAD",
                                                              "PYTHONPATH",
                                                              "NODE_OPTIONS",
                                                              "LD_LIBRARY_PATH",
                                                              "DYLD_LIBRARY_PATH",
                                                              "DYLD_FRAMEWORK_PATH",
                                                              "DYLD_INSERT_LIBRARIES",
                                                              "BASH_ENV",
                                                              "ENV",
                                                              "PYTHONSTARTUP",
                                                              "PERL5OPT",
                                                              "RUBYOPT"};
constexpr std::string_view kBlockedEnvPrefix = "LD_";

// The last component of the command read as a path when that is an
// ordinary name ("/usr/bin/npx/" gives "npx"); ".", ".." and "/" have none.
std::string_view base_name(std::string_view command) {
  std::string_view s = command;
  // trailing slashes and "." components name the same file
  for (;;) {
    if (s.size() > 1 && s.back() == '/') {
      s.remove_suffix(1);
    } else if (s.size() > 2 && s.substr(s.size() - 2) == "/.") {
      s.remove_suffix(2);
    } else {
      break;
    }
  }
  const auto slash = s.rfind('/');
  std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return command;
  return last;
}

std::string allowed_list() {
  std::string out = "[";
  for (std::size_t i = 0; i < kAllowedCommands.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", kAllowedCommands[i]);
  }
  return out + "]";
}

}  // namespace

std::optional<std::string> validate_listing_id(std::string_view listing_id) {
  if (listing_id.empty()) return std::string("Invalid listing id: it is empty");
  // it becomes an argument of npx: never an option
  if (listing_id.front() == '-') return fmt::format("Invalid listing id '{}': it must not start with '-'", listing_id);
  for (char c : listing_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '@';
    if (!ok)
      return fmt::format("Invalid listing id '{}': only letters, digits, '-', '_', '.' and '@' are allowed", listing_id);
  }
  return std::nullopt;
}

std::optional<std::string> validate_command(std::string_view command) {
  if (command.empty()) return "Empty command";
  const std::string_view base = base_name(command);
  bool allowed = false;
  for (auto name : kAllowedCommands) allowed = allowed || base == name;
  if (!allowed) return fmt::format("Command '{}' not in whitelist. Allowed: {}", command, allowed_list());
  for (char c : kForbiddenInCommand) {
    if (command.find(c) != std::string_view::npos) {
      return fmt::format("Command contains forbidden character: {}", std::string_view(&c, 1));
    }
  }
  return std::nullopt;
}

std::optional<std::string> validate_args(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg.find('\0') != std::string::npos) return std::string("Argument contains null byte");
    for (char c : kForbiddenInArgument) {
      if (arg.find(c) != std::string::npos) {
        return fmt::format("Argument contains forbidden character: {}", std::string_view(&c, 1));
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> validate_env(const std::map<std::string, std::string>& env) {
  for (const auto& [name, value] : env) {
    const std::string upper = text::to_upper(name);
    bool blocked = upper.starts_with(kBlockedEnvPrefix);
    for (auto b : kBlockedEnvVars) blocked = blocked || upper == b;
    if (blocked) return fmt::format("Environment variable '{}' is blocked for security", name);
    if (name.find('\0') != std::string::npos || name.find('=') != std::string::npos) {
      return fmt::format("Invalid environment variable name: '{}'", name);
    }
  }
  for (const auto& [name, value] : env) {
    if (value.find('\0') != std::string::npos) return std::string("Environment variable value contains null byte");
  }
  return std::nullopt;
}

}  // namespace corvanta::mcp
