/*
 * Answers the page's namespaced plugin commands with JSON text or an error text. invoke admits a
 * call, parses its arguments and splits its identifier, then hands it to the window-system handler
 * or to a task that calls run, which picks the branch or helper for the namespace. Helpers report
 * failure by throwing, and the task turns the exception's text into the reply. File-system
 * commands check each path against the grant before touching the disk. The tasks hold this, so the
 * PluginCommands object must outlive them.
 */
#include "app/plugins.h"

#include <fmt/format.h>

#include <future>
#include <stdexcept>
#include <system_error>

#include "app/command_args.h"
#include "app/launcher.h"
#include "app/version.h"
#include "corvanta/files/files.h"
#include "corvanta/json/fields.h"
#include "corvanta/json/parse.h"
#include "corvanta/json/write.h"
#include "corvanta/process/command.h"

namespace corvanta::desktop::app {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(std::string text) { throw std::runtime_error(std::move(text)); }

template <class T>
T read(const json::Value& args, bool (*reader)(const json::Value&, T&, json::fields::Failure&)) {
  T out;
  json::fields::Failure f;
  if (!reader(args, out, f)) fail(fmt::format("invalid args: {}", f.text));
  return out;
}

// The result carries its own quotes and escapes, so callers splice it into hand-built JSON without
// adding quotes.
std::string json_text(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

// Namespaces whose admitted commands have no Linux counterpart here.
constexpr std::string_view kNotOnLinux[] = {"menu", "tray", "image", "notification", "pty", "resources"};

// The grant's own scope, else the namespace-wide one.
void check_path(const CommandGrant& grant, const fs::path& path) {
  // Scope 0 means the grant has none of its own. A match in either list is enough, so a grant's
  // scope widens the namespace-wide one and does not narrow it.
  if ((grant.scope != 0 && path_in_scope(path, scope_paths(grant.scope))) || path_in_scope(path, fs_global_paths()))
    return;
  fail(fmt::format("forbidden path: {}", path.string()));
}

// Gives three members without enclosing braces, for stat and read_dir to place in their own
// objects. Both pass a symlink_status, so a link to a folder has isSymlink true and isDirectory
// false.
std::string file_type(const fs::file_status& s) {
  return fmt::format(R"("isFile":{},"isDirectory":{},"isSymlink":{})", fs::is_regular_file(s), fs::is_directory(s),
                     fs::is_symlink(s));
}

// Commands with arguments of their own shape come first and return; the rest share one path
// argument, read and checked once before the command is told apart.
std::string run_fs(const CommandGrant& grant, std::string_view command, const json::Value& args) {
  std::error_code ec;
  if (command == "rename") {
    auto a = read(args, read_plugin_rename_args);
    check_path(grant, a.old_path);
    // Both ends need to be in scope, or a rename could carry a file out of the permitted folders
    // or into them.
    check_path(grant, a.new_path);
    fs::rename(a.old_path, a.new_path, ec);
    if (ec) fail(fmt::format("failed to rename {}: {}", a.old_path, ec.message()));
    return "null";
  }
  if (command == "write_text_file") {
    auto a = read(args, read_plugin_write_text_args);
    check_path(grant, a.path);
    try {
      files::write_atomic(a.path, a.contents);
    } catch (const std::system_error& e) {
      fail(e.what());
    }
    return "null";
  }
  if (command == "mkdir" || command == "remove") {
    auto a = read(args, read_plugin_dir_args);
    check_path(grant, a.path);
    const bool recursive = a.recursive.value_or(false);
    if (command == "mkdir") {
      // each folder made gets the user's mode, not the window's tighter one
      const std::optional<mode_t> mask = files::user_creation_mask();
      // With a user mask of 022 the mode is 0777 & ~022 = 0755; with no mask the folder keeps the
      // mode it was created with. A failed mode change lands in the shared ec and is reported as a
      // failed mkdir, though the folder stays.
      auto made = [&](const fs::path& p) {
        if (mask) fs::permissions(p, static_cast<fs::perms>(0777 & ~*mask), fs::perm_options::replace, ec);
      };
      const fs::path target(a.path);
      if (recursive) {
        fs::path done;
        // For /a/b the steps are /, /a and /a/b. A folder already there makes create_directory
        // return false with ec clear, so the walk goes on and its mode is left alone. Folders made
        // before a failure remain.
        for (const fs::path& part : target) {
          done /= part;
          if (fs::create_directory(done, ec)) made(done);
          if (ec) break;
        }
      } else if (fs::create_directory(target, ec)) {
        made(target);
      }
      if (ec) fail(fmt::format("failed to create directory {}: {}", a.path, ec.message()));
    } else {
      // A missing target is no error to either library call: remove_all counts zero and remove
      // returns false. The plain form turns that into no_such_file_or_directory, while the
      // recursive form succeeds.
      if (recursive)
        fs::remove_all(a.path, ec);
      else if (!fs::remove(a.path, ec) && !ec)
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
      if (ec) fail(fmt::format("failed to remove {}: {}", a.path, ec.message()));
    }
    return "null";
  }
  auto a = read(args, read_plugin_path_args);
  check_path(grant, a.path);
  if (command == "exists") return fs::exists(a.path, ec) ? "true" : "false";
  if (command == "read_text_file") {
    try {
      return json_text(files::read_regular(a.path));
    } catch (const std::system_error& e) {
      fail(e.what());
    }
  }
  if (command == "stat") {
    auto st = fs::symlink_status(a.path, ec);
    if (ec) fail(fmt::format("failed to get metadata of {}: {}", a.path, ec.message()));
    const auto size = fs::is_regular_file(st) ? fs::file_size(a.path, ec) : 0;
    return fmt::format(R"({{{},"size":{}}})", file_type(st), size);
  }
  if (command == "read_dir") {
    std::string out = "[";
    bool first = true;
    // ec ends the loop both when the folder cannot be opened and when a later step fails; the
    // check after it then drops the partial list.
    for (fs::directory_iterator it(a.path, ec), end; !ec && it != end; it.increment(ec)) {
      if (!first) out += ',';
      first = false;
      out += fmt::format(R"({{"name":{},{}}})", json_text(it->path().filename().string()),
                         file_type(it->symlink_status()));
    }
    if (ec) fail(fmt::format("failed to read directory {}: {}", a.path, ec.message()));
    return out + "]";
  }
  fail(fmt::format("Command plugin:fs|{} is not available on Linux", command));
}

std::string run_path(std::string_view command, const json::Value& args) {
  if (command == "join" || command == "resolve") {
    auto a = read(args, read_plugin_paths_args);
    fs::path p;
    // An absolute part discards what came before: /a and b give /a/b, but /a and /b give /b.
    for (const auto& part : a.paths) p /= part;
    if (command == "resolve") p = fs::absolute(p).lexically_normal();
    return json_text(p.string());
  }
  if (command == "resolve_directory") {
    auto a = read(args, read_plugin_directory_args);
    const std::string_view d = a.directory;
    auto base = base_folder(d == "home"       ? "$HOME"
                            : d == "appData"  ? "$APPDATA"
                            : d == "document" ? "$DOCUMENT"
                            : d == "desktop"  ? "$DESKTOP"
                                              : "");
    if (!base) fail(fmt::format("unknown directory {}", d));
    return json_text((a.path ? *base / *a.path : *base).string());
  }
  auto a = read(args, read_plugin_path_args);
  const fs::path p(a.path);
  if (command == "basename") return json_text(p.filename().string());
  if (command == "dirname") return json_text(p.parent_path().string());
  if (command == "extname") {
    auto ext = p.extension().string();
    // The extension comes with its dot: a.tar.gz gives .gz and answers gz. The empty case is kept
    // apart because substr(1) throws on an empty string.
    return json_text(ext.empty() ? ext : ext.substr(1));
  }
  if (command == "is_absolute") return p.is_absolute() ? "true" : "false";
  if (command == "normalize") return json_text(p.lexically_normal().string());
  fail(fmt::format("Command plugin:path|{} is not available on Linux", command));
}

}  // namespace

// Admission comes first, so a refused call never has its arguments parsed. The views may not
// outlive this call, so later work gets owned copies of the namespace, command and arguments.
void PluginCommands::invoke(std::string_view identifier, std::string_view args_json, const Caller& caller,
                            Responder reply) {
  auto grant = admitted(identifier, caller);
  if (!grant) return reply(Reply{false, fmt::format("Command {} not allowed by ACL", identifier)});
  auto args = json::parse(args_json.empty() ? std::string_view("{}") : args_json);
  if (!args || !args->is_object())
    return reply(Reply{false, fmt::format("invalid args for command `{}`: expected an object of arguments", identifier)});
  // Drops seven characters without comparing them: plugin:fs|rename leaves fs|rename, the bar is
  // at 2, and the parts are fs and rename.
  const std::string_view rest = identifier.substr(std::string_view("plugin:").size());
  const auto bar = rest.find('|');
  std::string ns(rest.substr(0, bar));
  std::string command(rest.substr(bar + 1));
  // With no handler installed these namespaces go on to run, whose last line refuses them.
  if ((ns == "dialog" || ns == "window" || ns == "webview") && window_system_)
    return window_system_(std::move(ns), std::move(command), json::to_string(*args), std::move(reply));
  auto work = [this, grant = *grant, ns = std::move(ns), command = std::move(command), args = std::move(*args),
               reply = std::move(reply)] {
    Reply r;
    try {
      r.text = run(grant, ns, command, args);
      r.ok = true;
    } catch (const std::exception& e) {
      r.text = e.what();
    }
    // Kept outside the try block, so an exception thrown by the receiver cannot lead to a second
    // answer.
    reply(std::move(r));
  };
  if (spawn_)
    spawn_(std::move(work));
  else
    work();
}

// The promise lives on this frame, which waits in get until the reply comes. Calling this on the
// thread that has to run the spawned work or produce the window-system answer would block for
// good.
Reply PluginCommands::call(std::string_view identifier, std::string_view args_json, const Caller& caller) {
  std::promise<Reply> answered;
  auto answer = answered.get_future();
  invoke(identifier, args_json, caller, [&answered](Reply r) { answered.set_value(std::move(r)); });
  return answer.get();
}

std::string PluginCommands::run(const CommandGrant& grant, std::string_view ns, std::string_view command,
                                const json::Value& args) {
  for (auto n : kNotOnLinux)
    if (ns == n) fail(fmt::format("Command plugin:{}|{} is not available on Linux", ns, command));
  if (ns == "fs") return run_fs(grant, command, args);
  if (ns == "path") return run_path(command, args);
  if (ns == "app") {
    if (command == "name") return json_text(kProductName);
    if (command == "identifier") return json_text(kIdentifier);
    if (command == "version" || command == "runtime_version") return json_text(CORVANTA_VERSION);
    if (command == "bundle_type") return json_text("deb");
    return "null";  // listeners live in the page's bridge
  }
  if (ns == "event") {
    if (command == "emit" || command == "emit_to") {
      auto a = read(args, read_plugin_emit_args);
      if (!app_.emit(a.event, a.payload ? json::to_string(*a.payload) : "null"))
        fail(fmt::format("invalid event name {}", a.event));
    }
    return "null";  // listening is the page's bridge's own
  }
  if (ns == "shell") {
    if (command == "execute") {
      auto a = read(args, read_plugin_execute_args);
      // scope 1: the daemon, by that name, with any arguments
      if (a.program != kShellProgram)
        fail(fmt::format("program not allowed on the configured shell scope: {}", a.program));
      // the daemon beside this program, as installed, else from PATH
      std::error_code ec;
      fs::path program = own_program_dir() / kShellProgram;
      // own_program_dir is empty when /proc/self/exe cannot be read; the joined path would then be
      // relative and looked up in the working directory, so the bare name is used instead.
      if (own_program_dir().empty() || !fs::exists(program, ec)) program = kShellProgram;
      process::Command cmd{program.string(), a.args};
      cmd.time_limit = std::chrono::seconds(60);
      try {
        auto result = process::run(cmd);
        // A non-zero exit is still a successful call: exit code 3 arrives as code 3 for the page
        // to judge. An end by signal has no exit code and gives null.
        return fmt::format(R"({{"code":{},"stdout":{},"stderr":{}}})",
                           result.status.signal == 0 ? std::to_string(result.status.code) : std::string("null"),
                           json_text(result.out), json_text(result.err));
      } catch (const std::exception& e) {
        fail(e.what());
      }
    }
    auto a = read(args, read_plugin_path_args);
    if (!(a.path.starts_with("https://") || a.path.starts_with("http://") || a.path.starts_with("mailto:")))
      fail(fmt::format("only http, https and mailto addresses are opened, not {}", a.path));
    if (!open_uri_) fail("Command plugin:shell|open is not available on Linux");
    if (auto error = open_uri_(a.path); !error.empty()) fail(error);
    return "null";
  }
  if (ns == "process") {
    if (command == "exit") {
      app_.exit(read(args, read_plugin_exit_args).code);
      return "null";
    }
    fail("Command plugin:process|restart is not available on Linux");
  }
  if (ns == "sentry") return "null";  // crash reports leave through the crash reporter only
  fail(fmt::format("Command plugin:{}|{} is not available on Linux", ns, command));
}

}  // namespace corvanta::desktop::app
