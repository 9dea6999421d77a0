#pragma once
// The desktop's command handler: a call names a command and carries its
// arguments as a JSON object; it is answered once, with the command's JSON
// value or an error text.

#include <functional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/managed_state.h"

namespace corvanta::desktop::app {

struct Reply {
  bool ok = false;
  std::string text;  // compact JSON when ok, else the error text
};
using Responder = std::function<void(Reply)>;
// Runs one call's work as its own task (the program's blocking pool).
using Spawn = std::function<void(std::function<void()>)>;

class Dispatcher {
 public:
  // state: what start-up registered, lent to every command that needs it.
  Dispatcher(AppHandle& app, ManagedState& state, Spawn spawn) : app_(app), state_(state), spawn_(std::move(spawn)) {}

  // Answers through reply exactly once, from the spawned task:
  // "command {} not found" for a name outside the table, "invalid args `{}`
  // for command `{}`: {}" when an argument cannot be read (the command does
  // not run), "{name} is not available yet" for a command of a part not
  // built into this program, else the command's own value or error.
  void invoke(std::string_view name, std::string_view args_json, Responder reply);

 private:
  AppHandle& app_;
  ManagedState& state_;
  Spawn spawn_;
};

}  // namespace corvanta::desktop::app
