#pragma once
// The framework's namespaced commands as this program answers them on
// Linux: each call is first checked against the permission tables, then
// run by its namespace's handler, with file-system paths checked against
// the command's scope and the namespace-wide one.

#include <functional>
#include <string>
#include <string_view>

#include "app/acl.h"
#include "app/app_handle.h"
#include "app/dispatch.h"
#include "corvanta/json/value.h"

namespace corvanta::desktop::app {

// Opens an http, https or mailto address with the user's default program
// (the window system's; installed by the shell). Returns the error text,
// empty on success.
using UriOpener = std::function<std::string(const std::string& uri)>;

// Answers the commands of the namespaces that need the window system
// ("dialog", "window", "webview") with compact JSON; throws
// std::runtime_error with the error text. Installed by the shell.
using WindowSystemCalls =
    std::function<std::string(std::string_view ns, std::string_view command, const std::string& args_json)>;

class PluginCommands {
 public:
  explicit PluginCommands(AppHandle& app, UriOpener open_uri = {}, WindowSystemCalls window_system = {})
      : app_(app), open_uri_(std::move(open_uri)), window_system_(std::move(window_system)) {}
  // Blocks for the handler's work (files, the shell program): call it
  // from the blocking pool.
  Reply call(std::string_view identifier, std::string_view args_json, const Caller& caller);

 private:
  std::string run(const CommandGrant& grant, std::string_view ns, std::string_view command, const json::Value& args);
  AppHandle& app_;
  UriOpener open_uri_;
  WindowSystemCalls window_system_;
};

}  // namespace corvanta::desktop::app
