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

// Answers a command of the namespaces that need the window system
// ("dialog", "window", "webview") through done, exactly once: compact JSON,
// or the error text. A dialog answers once the user has, holding no thread
// while it waits. Installed by the shell.
using WindowSystemCalls =
    std::function<void(std::string ns, std::string command, std::string args_json, Responder done)>;

class PluginCommands {
 public:
  // spawn runs the work that blocks (files, the shell program); without
  // one it runs on the calling thread.
  explicit PluginCommands(AppHandle& app, UriOpener open_uri = {}, WindowSystemCalls window_system = {},
                          Spawn spawn = {})
      : app_(app), open_uri_(std::move(open_uri)), window_system_(std::move(window_system)), spawn_(std::move(spawn)) {}
  // Answers through reply exactly once: a call the permission tables refuse
  // ("Command {} not allowed by ACL") and arguments that are no object at
  // once, the window-system namespaces from their handler, the others from
  // a task of spawn.
  void invoke(std::string_view identifier, std::string_view args_json, const Caller& caller, Responder reply);
  // invoke, waiting for its answer: for a caller that may block.
  Reply call(std::string_view identifier, std::string_view args_json, const Caller& caller);

 private:
  std::string run(const CommandGrant& grant, std::string_view ns, std::string_view command, const json::Value& args);
  AppHandle& app_;
  UriOpener open_uri_;
  WindowSystemCalls window_system_;
  Spawn spawn_;
};

}  // namespace corvanta::desktop::app
