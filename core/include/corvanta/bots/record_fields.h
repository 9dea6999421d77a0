#pragma once
// The field types of a bot's definition that the record generator does not
// make: times ("Z"), paths, and the three enumerations whose variants carry
// data: the engine (tagged by "kind"), the role (a custom role is
// {"custom":"text"}) and the context sources (tagged by "source"). The
// generated readers and writers call read_<type>/write_<type> by name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/json/timestamp_field.h"

namespace corvanta::bots {

using text::Timestamp;
using json::fields::read_timestamp;
using json::fields::write_timestamp;

using FsPath = std::filesystem::path;
bool read_fs_path(const json::Value& v, FsPath& out, json::fields::Failure& err);
// Writes the path as a JSON string; a path that is not UTF-8 must be refused
// before (bot_config_is_writable).
void write_fs_path(std::string& out, const FsPath& p);

// What runs the bot: {"kind":"sidekick","version":...} or
// {"kind":"custom","binary_path":...,"config_format":...}.
struct BotEngineKind {
  enum class Kind : std::uint8_t { Sidekick, Custom };
  Kind kind = Kind::Sidekick;
  std::optional<std::string> version;  // Sidekick
  FsPath binary_path;                  // Custom
  std::string config_format;           // Custom
  bool operator==(const BotEngineKind&) const = default;
};
bool read_bot_engine_kind(const json::Value& v, BotEngineKind& out, json::fields::Failure& err);
void write_bot_engine_kind(std::string& out, const BotEngineKind& e);

struct BotRole {
  enum class Kind : std::uint8_t { Storyteller, Builder, Launcher, Marketing, Community, Monitor, Analyst, Custom };
  Kind kind = Kind::Storyteller;
  std::string custom;  // Custom only
  bool operator==(const BotRole&) const = default;
};
bool read_bot_role(const json::Value& v, BotRole& out, json::fields::Failure& err);
void write_bot_role(std::string& out, const BotRole& r);

struct ContextSource {
  enum class Kind : std::uint8_t {
    RecentCommits,
    ActiveTasks,
    RepoMap,
    ChatSummary,
    SpecificFiles,
    ProjectReadme,
    Changelog,
  };
  Kind kind = Kind::RecentCommits;
  std::uint16_t count = 0;         // RecentCommits
  std::uint16_t max_messages = 0;  // ChatSummary
  std::vector<FsPath> paths;       // SpecificFiles
  bool operator==(const ContextSource&) const = default;
};
bool read_context_source(const json::Value& v, ContextSource& out, json::fields::Failure& err);
void write_context_source(std::string& out, const ContextSource& s);

}  // namespace corvanta::bots
