#include "app/dispatch.h"

#include <fmt/format.h>

#include <stdexcept>

#include "app/command_rows.h"
#include "app/command_table.h"
#include "app/microphone.h"
#include "corvanta/json/parse.h"
#include "corvanta/log/log.h"

namespace corvanta::desktop::app {
namespace {

auto& logger() { return log::logger("corvanta_desktop::app"); }

// The key of the argument object whose value holds the failure's offset.
std::string key_at(const json::Value& args, std::size_t offset) {
  for (const auto& m : args.as_object())
    if (offset != json::no_offset && m.value.begin() <= offset && offset <= m.value.end()) return m.name;
  return {};
}

std::invalid_argument invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return std::invalid_argument(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

// Reads the command's arguments by its row and runs it; throws with the
// command's error text. A required key that is absent is named as such, not
// as the record's missing field, and before any other key is read.
std::string run(Command c, const json::Value& args, CommandCall& call) {
  const std::string_view name = name_of(c);
  const CommandRow* row = row_of(c);
  if (row == nullptr) throw std::runtime_error(fmt::format("{} is not available yet", name));
  for (auto key : row->required)
    if (args.find(key) == nullptr)
      throw invalid_args(key, name, fmt::format("command {} missing required key {}", name, key));
  json::fields::Failure f;
  if (auto answer = row->run(args, call, f)) return *std::move(answer);
  throw invalid_args(key_at(args, f.offset), name, f.text);
}

}  // namespace

void Dispatcher::invoke(std::string_view name, std::string_view args_json, Responder reply) {
  auto command = find_command(name);
  spawn_([this, command, name = std::string(name), args_json = std::string(args_json), reply = std::move(reply)] {
    Reply r;
    if (command == Command::request_microphone_permission) {
      // answered when the user has decided; no thread waits meanwhile
      request_microphone_permission([reply](bool granted) { reply(Reply{true, granted ? "true" : "false"}); });
      return;
    }
    if (!command) {
      r.text = fmt::format("command {} not found", name);
    } else {
      auto args = json::parse(args_json.empty() ? std::string_view("{}") : std::string_view(args_json));
      if (!args || !args->is_object()) {
        r.text = fmt::format("invalid args for command `{}`: {}", name,
                             args ? std::string("expected an object of arguments") : args.error().message);
      } else {
        try {
          CommandCall call{app_, state_};
          r.text = run(*command, *args, call);
          r.ok = true;
        } catch (const std::exception& ex) {
          r.text = ex.what();
        }
      }
    }
    logger().debug("command {}: {}", name, r.ok ? "ok" : "error");
    reply(std::move(r));
  });
}

}  // namespace corvanta::desktop::app
