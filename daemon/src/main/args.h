#pragma once
// The daemon's command line: long options only, no environment fallbacks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::daemon::main {

inline constexpr std::uint16_t kDefaultPort = 63210;

struct Args {
  std::uint16_t port = kDefaultPort;
  std::optional<std::uint16_t> health_port;  // absent: port + 1
  std::string host = "127.0.0.1";
  std::optional<std::string> auth_token;  // when given, accepted as the local token
  std::optional<std::string> data_dir;
};

// The outcome of reading the command line: the values, or the text to print
// and the status to exit with (0 and standard output for help, 2 and
// standard error for a usage error).
struct ParseResult {
  std::optional<Args> args;
  int exit_status = 0;
  std::string output;
  bool to_stderr = false;
};

// argv[0] is the program's path; its file name goes into the usage line.
ParseResult parse_args(const std::vector<std::string>& argv);

// parse_args over the process arguments; prints and exits unless they parse.
Args parse_args_or_exit(int argc, char** argv);

// "host:port" read as an IP socket address: dotted IPv4, or IPv6 in
// brackets; host names are not resolved.
struct SocketAddress {
  std::string ip;  // without brackets
  std::uint16_t port = 0;
  bool v6 = false;
  std::string text() const;  // "127.0.0.1:8080" or "[::1]:8080"
};
std::optional<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace corvanta::daemon::main
