#pragma once
// The desktop commands' rows: for each command, the keys its call must
// carry and the step that reads its argument record and runs its handler.
// A command is added by naming it in command_table.h and .cpp, its
// arguments' record in a schema, and its row in command_rows.cpp; the
// dispatcher checks the keys and words every refusal, for all of them, in
// one place.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "app/command_table.h"
#include "app/managed_state.h"
#include "corvanta/json/fields.h"

namespace corvanta::desktop::app {

// What a handler may reach besides its arguments.
struct CommandCall {
  AppHandle& app;
  ManagedState& state;
};

struct CommandRow {
  // The keys the argument object must hold, checked in this order before
  // the record is read: the first absent one is the call's refusal.
  std::vector<std::string_view> required;
  // Reads the record and runs the handler: the command's JSON value, or
  // nullopt with the reader's failure when the record cannot be read (the
  // handler does not run). Throws std::runtime_error with the command's own
  // error text.
  std::function<std::optional<std::string>(const json::Value& args, CommandCall& call, json::fields::Failure& err)> run;
};

// The row of a command, nullptr for one whose part is not built into this
// program. The microphone's question has none: it is answered later, when
// the user has decided, and the dispatcher asks it itself.
const CommandRow* row_of(Command command);

}  // namespace corvanta::desktop::app
