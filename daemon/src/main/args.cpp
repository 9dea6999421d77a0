/*
 * Turns the daemon's command line into Args, or into a finished text with an exit status, and
 * reads and writes socket addresses. parse_args does no printing and never exits, so its result
 * can be examined directly; parse_args_or_exit adds the output and the exit. One option table
 * feeds the help text, the name lookup and the error labels. Ports from options and from addresses
 * go through the same parse_port.
 */
#include "main/args.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "corvanta/text/utf8.h"

namespace corvanta::daemon::main {
namespace {

struct Option {
  const char* name;   // "--port"
  const char* value;  // "PORT"
  const char* help;
  const char* shown_default;  // nullptr: none
};

// The row order matters: the switch in parse_args picks the field by row number, so a row inserted
// or moved needs the cases changed with it. The defaults here are only printed in the help; an
// option not given leaves its Args member as constructed.
constexpr Option kOptions[] = {
    {"--port", "PORT", "WebSocket listen port", "63210"},
    {"--health-port", "HEALTH_PORT", "HTTP health/API listen port (defaults to WS port + 1)", nullptr},
    {"--host", "HOST", "Listen address (use 0.0.0.0 to accept remote connections)", "127.0.0.1"},
    {"--auth-token", "AUTH_TOKEN", "Authentication token (overrides file-based token)", nullptr},
    {"--data-dir", "DATA_DIR", "Data directory path", nullptr},
};

std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty()) return "corvanta-daemon";
  // A path that ends in a slash has an empty file name, hence the second fallback.
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  return name.empty() ? "corvanta-daemon" : name;
}

std::string help_text(const std::string& prog) {
  std::string out = fmt::format("Corvanta WebSocket daemon server\n\nUsage: {} [OPTIONS]\n\nOptions:\n", prog);
  for (const Option& o : kOptions) {
    std::string line = fmt::format("      {} <{}>", o.name, o.value);
    // Pads to column 35 so that the help texts line up: "--port <PORT>" with its indent takes 19
    // characters and gets 16 blanks.
    out += fmt::format("{:<35}{}", line, o.help);
    if (o.shown_default) out += fmt::format(" [default: {}]", o.shown_default);
    out += "\n";
  }
  out += fmt::format("{:<35}{}\n", "  -h, --help", "Print help");
  return out;
}

// Leaves args empty, which is how callers tell an error or help from a successful parse. Bad
// values pass with_usage as false, since there the option itself was used correctly.
ParseResult usage_error(const std::string& prog, const std::string& message, bool with_usage = true) {
  ParseResult r;
  r.exit_status = 2;
  r.to_stderr = true;
  r.output = "error: " + message + "\n\n";
  if (with_usage) r.output += fmt::format("Usage: {} [OPTIONS]\n\n", prog);
  r.output += "For more information, try '--help'.\n";
  return r;
}

std::optional<std::uint16_t> parse_port(std::string_view text, std::string& reason) {
  unsigned long value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign or leading blank for an unsigned value, and stops at the first
  // non-digit, so "80a" is caught by the end pointer. A number too big for unsigned long still has
  // all its digits consumed, passes this test and gets the range message below, as 70000 does.
  if (text.empty() || ec == std::errc::invalid_argument || ptr != text.data() + text.size()) {
    reason = text.empty() ? "cannot parse integer from empty string" : "invalid digit found in string";
    return std::nullopt;
  }
  if (ec == std::errc::result_out_of_range || value > 65535) {
    reason = fmt::format("{} is not in 0..=65535", text);
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

ParseResult parse_args(const std::vector<std::string>& argv) {
  const std::string prog = program_name(argv);
  // All arguments are checked before the first is interpreted, so invalid UTF-8 after --help still
  // gives the error. The program name is exempt.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (!text::is_valid_utf8(argv[i])) return usage_error(prog, "invalid UTF-8 was detected in one or more arguments");
  }
  Args args;
  bool seen[std::size(kOptions)] = {};
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // Arguments are handled from left to right: an error before --help is reported instead of the
    // help, and whatever follows --help is not looked at.
    if (arg == "-h" || arg == "--help") {
      return ParseResult{std::nullopt, 0, help_text(prog), false};
    }
    std::string name = arg;
    std::optional<std::string> value;
    if (arg.starts_with("--")) {
      // Splits at the first equals sign, so "--auth-token=a=b" gives the value "a=b".
      // "--data-dir=" gives an empty value, which is not the same as a missing one.
      if (const auto eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
      }
    }
    // The table size stands for "not found", as no row has that index.
    std::size_t index = std::size(kOptions);
    for (std::size_t k = 0; k < std::size(kOptions); ++k) {
      if (name == kOptions[k].name) index = k;
    }
    if (index == std::size(kOptions)) {
      return usage_error(prog, fmt::format("unexpected argument '{}' found", arg));
    }
    const Option& opt = kOptions[index];
    const std::string label = fmt::format("{} <{}>", opt.name, opt.value);
    if (seen[index]) {
      return usage_error(prog, fmt::format("the argument '{}' cannot be used multiple times", label));
    }
    seen[index] = true;
    // A bare "--" or a word with a single dash is accepted as the value. One that starts with two
    // dashes and goes on must be written in the "--name=value" form.
    if (!value) {
      // a following option is not taken as the value
      if (i + 1 >= argv.size() || (argv[i + 1].starts_with("--") && argv[i + 1].size() > 2)) {
        return usage_error(prog, fmt::format("a value is required for '{}' but none was supplied", label));
      }
      // Moves past the value as well, so the loop does not read it as the next option.
      value = argv[++i];
    }
    switch (index) {
      case 0:
      case 1: {
        std::string reason;
        const auto port = parse_port(*value, reason);
        if (!port) {
          return usage_error(prog, fmt::format("invalid value '{}' for '{}': {}", *value, label, reason), false);
        }
        if (index == 0) {
          args.port = *port;
        } else {
          args.health_port = *port;
        }
        break;
      }
      case 2: args.host = *value; break;
      case 3:
        // blanks would be trimmed away from every presented token, so such
        // a token could never be matched: refuse it now rather than lock out
        if (text::trim_unicode_whitespace(*value).empty()) {
          return usage_error(
              prog, fmt::format("invalid value '{}' for '{}': the token must not be empty or blank", *value, label),
              false);
        }
        // Stored as given, with any outer blanks; the trimming above serves only the test.
        args.auth_token = *value;
        break;
      case 4: args.data_dir = *value; break;
    }
  }
  return ParseResult{args, 0, {}, false};
}

// Returns only after a successful parse. Help goes to stdout with status 0, errors to stderr with
// status 2.
Args parse_args_or_exit(int argc, char** argv) {
  std::vector<std::string> list(argv, argv + argc);
  ParseResult r = parse_args(list);
  if (r.args) return *r.args;
  std::fputs(r.output.c_str(), r.to_stderr ? stderr : stdout);
  std::fflush(r.to_stderr ? stderr : stdout);
  std::exit(r.exit_status);
}

std::string SocketAddress::text() const {
  // An IPv6 address has colons of its own, so the brackets mark where the port begins;
  // parse_socket_address expects the same form.
  return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  std::string_view ip_part;
  std::string_view port_part;
  if (text.starts_with('[')) {
    // For "[::1]:63210" the bracket closes at index 4, which gives the address "::1" and the port
    // text from index 6 on.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    ip_part = text.substr(1, close - 1);
    port_part = text.substr(close + 2);
    out.v6 = true;
  } else {
    // Without brackets the text must be IPv4: "::1:80" splits at its last colon into "::1" and
    // "80", and the address is then refused as AF_INET.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    ip_part = text.substr(0, colon);
    port_part = text.substr(colon + 1);
  }
  const std::string ip(ip_part);
  unsigned char buf[16];
  // Used only to validate: the bytes in buf are dropped and the text is kept. Host names such as
  // "localhost" fail here, as nothing is resolved. The std::string copy supplies the terminating
  // null that a string_view lacks, and 16 bytes hold the longer, IPv6 form.
  if (::inet_pton(out.v6 ? AF_INET6 : AF_INET, ip.c_str(), buf) != 1) return std::nullopt;
  std::string reason;
  const auto port = parse_port(port_part, reason);
  if (!port || (port_part.size() > 1 && port_part[0] == '+')) return std::nullopt;
  out.ip = ip;
  out.port = *port;
  return out;
}

}  // namespace corvanta::daemon::main
