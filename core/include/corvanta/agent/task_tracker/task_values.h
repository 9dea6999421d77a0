#pragma once
// The value types of the task record that are not plain records: UTC times
// (RFC 3339 with "Z") and paths. The generated record readers and writers
// call read_<type>/write_<type> by name.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "corvanta/json/fields.h"
#include "corvanta/json/value.h"

namespace corvanta::agent::task_tracker {

using TaskTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using TaskPath = std::filesystem::path;

bool read_task_time(const json::Value& v, TaskTime& out, json::fields::Failure& err);
void write_task_time(std::string& out, TaskTime t);
bool read_task_path(const json::Value& v, TaskPath& out, json::fields::Failure& err);
void write_task_path(std::string& out, const TaskPath& p);

}  // namespace corvanta::agent::task_tracker
