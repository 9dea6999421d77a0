// The launch checks, case by case.

#include <gtest/gtest.h>

#include "corvanta/mcp/mcp.h"

namespace mcp = corvanta::mcp;
using namespace std::string_literals;

namespace {

const std::string kWhitelist = R"(["npx", "node", "python3", "python", "uvx", "deno", "bun", "cloudflared"])";

struct CommandCase {
  std::string command;
  std::optional<std::string> message;
};

TEST(McpLaunchChecks, Commands) {
  const CommandCase cases[] = {
      {"npx", std::nullopt},
      {"/opt/homebrew/bin/node", std::nullopt},
      {"python3", std::nullopt},
      {"/usr/local/bin/npx/", std::nullopt},
      {"bin/./npx/.", std::nullopt},
      {"", "Empty command"},
      {"NPX", "Command 'NPX' not in whitelist. Allowed: " + kWhitelist},
      {"node.exe", "Command 'node.exe' not in whitelist. Allowed: " + kWhitelist},
      {"bash", "Command 'bash' not in whitelist. Allowed: " + kWhitelist},
      {"/bin/sh", "Command '/bin/sh' not in whitelist. Allowed: " + kWhitelist},
      {".", "Command '.' not in whitelist. Allowed: " + kWhitelist},
      {"/", "Command '/' not in whitelist. Allowed: " + kWhitelist},
      {"npx/..", "Command 'npx/..' not in whitelist. Allowed: " + kWhitelist},
      {"npx;ls", "Command 'npx;ls' not in whitelist. Allowed: " + kWhitelist},
      {"/opt/$x/npx", "Command contains forbidden character: $"},
      {"/a|b;c/npx", "Command contains forbidden character: ;"},
      {"/a>b/npx", "Command contains forbidden character: >"},
      {"/a\nb/npx", "Command contains forbidden character: \n"},
      {"/a\0b/npx"s, "Command contains forbidden character: \0"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp::validate_command(c.command), c.message) << c.command;
  }
}

TEST(McpLaunchChecks, Arguments) {
  using Args = std::vector<std::string>;
  const std::pair<Args, std::optional<std::string>> cases[] = {
      {{"-y", "some-package"}, std::nullopt},
      {{}, std::nullopt},
      {{""}, std::nullopt},
      {{"$(whoami)", "a b", "<x>", "line\nbreak"}, std::nullopt},
      {{"ok", "a|b"}, "Argument contains forbidden character: |"},
      {{"a|b;c"}, "Argument contains forbidden character: ;"},
      {{"a&b"}, "Argument contains forbidden character: &"},
      {{"`id`"}, "Argument contains forbidden character: `"},
      // the first failing argument decides; a NUL has its own message
      {{"a\0;b"s, "c|d"}, "Argument contains null byte"},
      {{"c|d", "a\0b"s}, "Argument contains forbidden character: |"},
  };
  for (const auto& [args, message] : cases) {
    EXPECT_EQ(mcp::validate_args(args), message) << (args.empty() ? "(none)" : args[0]);
  }
}

TEST(McpLaunchChecks, Environment) {
  using Env = std::map<std::string, std::string>;
  const std::pair<Env, std::optional<std::string>> cases[] = {
      {{}, std::nullopt},
      {{{"", ""}, {"API_KEY", ""}}, std::nullopt},
      {{{"path", "/x"}}, "Environment variable 'path' is blocked for security"},
      {{{"Path", "/x"}}, "Environment variable 'Path' is blocked for security"},
      {{{"LD_PRELOAD", "x.so"}}, "Environment variable 'LD_PRELOAD' is blocked for security"},
      {{{"node_options", "--require x"}}, "Environment variable 'node_options' is blocked for security"},
      // every name that makes the loader, a shell or an interpreter run
      // code of the caller's choosing
      {{{"LD_AUDIT", "x.so"}}, "Environment variable 'LD_AUDIT' is blocked for security"},
      {{{"ld_bind_now", "1"}}, "Environment variable 'ld_bind_now' is blocked for security"},
      {{{"BASH_ENV", "/x.sh"}}, "Environment variable 'BASH_ENV' is blocked for security"},
      {{{"ENV", "/x.sh"}}, "Environment variable 'ENV' is blocked for security"},
      {{{"PYTHONSTARTUP", "/x.py"}}, "Environment variable 'PYTHONSTARTUP' is blocked for security"},
      {{{"PERL5OPT", "-Mx"}}, "Environment variable 'PERL5OPT' is blocked for security"},
      {{{"RubyOpt", "-rx"}}, "Environment variable 'RubyOpt' is blocked for security"},
      {{{"OLD_PATH", "x"}, {"ENVIRONMENT", "x"}, {"XLD_AUDIT", "x"}}, std::nullopt},
      // full upper-casing: the dotless i of Turkish becomes a plain I
      {{{"ld_l\u0131brary_path", "x"}}, "Environment variable 'ld_l\u0131brary_path' is blocked for security"},
      {{{"A=B", "x"}}, "Invalid environment variable name: 'A=B'"},
      {{{"A\0B"s, "x"}}, "Invalid environment variable name: '"s + "A\0B"s + "'"},
      {{{"OK", "a\0b"s}}, "Environment variable value contains null byte"},
      // a value is looked at only when every name passed
      {{{"A=B", "a\0b"s}}, "Invalid environment variable name: 'A=B'"},
  };
  for (const auto& [env, message] : cases) {
    EXPECT_EQ(mcp::validate_env(env), message) << (env.empty() ? "(none)" : env.begin()->first);
  }
}

TEST(McpLaunchChecks, ListingIds) {
  const std::string allowed = "only letters, digits, '-', '_', '.' and '@' are allowed";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"my-files-server", std::nullopt},
      {"Tool_2.beta@next", std::nullopt},
      {"a-", std::nullopt},
      {"", "Invalid listing id: it is empty"},
      {"-y", "Invalid listing id '-y': it must not start with '-'"},
      {"--call=touch x", "Invalid listing id '--call=touch x': it must not start with '-'"},
      {"a b", "Invalid listing id 'a b': " + allowed},
      {"./local", "Invalid listing id './local': " + allowed},
      {"acme/tool", "Invalid listing id 'acme/tool': " + allowed},
      {"git+ssh:x", "Invalid listing id 'git+ssh:x': " + allowed},
      {"a\nb", "Invalid listing id 'a\nb': " + allowed},
      {"a\0b"s, "Invalid listing id '"s + "a\0b"s + "': " + allowed},
  };
  for (const auto& [id, message] : cases) EXPECT_EQ(mcp::validate_listing_id(id), message) << id;
}

}  // namespace
