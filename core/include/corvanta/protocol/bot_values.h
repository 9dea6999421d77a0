#pragma once
// The sidekick bot values inside messages: the stored definition's own
// types (core's bots module), read and written by its readers and writers.
// On the wire a unit value is its name as a string, or an object whose only
// key is the name with null or an empty object as its value (a stored
// definition takes only null there); numbers are refused. The engine is an
// object tagged by "kind"; a custom role is {"custom":"text"}.

#include <string>

#include "corvanta/bots/bot_records.h"
#include "corvanta/bots/record_fields.h"
#include "corvanta/json/value.h"

namespace corvanta::protocol {

using bots::BotEngineKind;
using bots::BotRole;
using bots::BotStatus;
using bots::CageLevel;
using bots::ContentStatus;
using bots::FilesystemMode;
using bots::NetworkMode;

bool read_value(const json::Value& v, BotEngineKind& out, std::string& err);
bool read_value(const json::Value& v, BotRole& out, std::string& err);
bool read_value(const json::Value& v, BotStatus& out, std::string& err);
bool read_value(const json::Value& v, CageLevel& out, std::string& err);
bool read_value(const json::Value& v, NetworkMode& out, std::string& err);
bool read_value(const json::Value& v, FilesystemMode& out, std::string& err);
bool read_value(const json::Value& v, ContentStatus& out, std::string& err);

void write_value(std::string& out, const BotEngineKind& e);
void write_value(std::string& out, const BotRole& r);
void write_value(std::string& out, BotStatus s);
void write_value(std::string& out, CageLevel c);
void write_value(std::string& out, NetworkMode m);
void write_value(std::string& out, FilesystemMode m);
void write_value(std::string& out, ContentStatus s);

}  // namespace corvanta::protocol
