#pragma once
// The value types of the task record that are not plain records: UTC times
// (RFC 3339 with "Z"), paths, and the enumerations whose variants carry data
// (written as {"Variant":{...}} or {"Custom":"text"}). The generated record
// readers and writers call read_<type>/write_<type> by name.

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

// What changed in one history entry. Members that a kind does not carry stay
// empty: from_text/to_text for TitleChanged and (optional) PhaseChanged,
// from_priority/to_priority for PriorityChanged, text for Assigned (the
// agent), DependencyAdded/Removed (the dependency) and SubtaskAdded/Removed
// (the subtask id), flag for SubtaskStatusChanged.
struct TaskEventType {
  enum class Kind : std::uint8_t {
    Created, StatusChanged, Assigned, Unassigned, CommentAdded, DependencyAdded, DependencyRemoved,
    PriorityChanged, TitleChanged, DescriptionChanged, PhaseChanged, SubtaskAdded, SubtaskRemoved,
    SubtaskStatusChanged,
  };
  Kind kind = Kind::Created;
  // StatusChanged: TaskStatus as its index (Pending 0 ... Blocked 6)
  std::uint8_t from_status = 0;
  std::uint8_t to_status = 0;
  std::uint8_t from_priority = 0;
  std::uint8_t to_priority = 0;
  std::optional<std::string> from_text{};
  std::optional<std::string> to_text{};
  std::string text{};
  bool flag = false;

  bool operator==(const TaskEventType&) const = default;
};

struct QualityGateType {
  enum class Kind : std::uint8_t {
    UnitTests, IntegrationTests, Compilation, Linting, CodeCoverage, SecurityScan, ManualReview, Custom,
  };
  Kind kind = Kind::UnitTests;
  std::string custom;  // Custom only
  bool operator==(const QualityGateType&) const = default;
};

struct ExecutionLogEntryType {
  enum class Kind : std::uint8_t {
    TaskStarted, TaskCompleted, TaskFailed, CheckpointSaved, AgentAssigned, AgentAction, ToolInvocation,
    QAGateChecked, TestExecuted, RecoveryAttempted, ManualIntervention, System, Custom,
  };
  Kind kind = Kind::TaskStarted;
  std::string custom;  // Custom only
  bool operator==(const ExecutionLogEntryType&) const = default;
};

bool read_task_time(const json::Value& v, TaskTime& out, json::fields::Failure& err);
void write_task_time(std::string& out, TaskTime t);
bool read_task_path(const json::Value& v, TaskPath& out, json::fields::Failure& err);
void write_task_path(std::string& out, const TaskPath& p);
bool read_task_event_type(const json::Value& v, TaskEventType& out, json::fields::Failure& err);
void write_task_event_type(std::string& out, const TaskEventType& e);
bool read_quality_gate_type(const json::Value& v, QualityGateType& out, json::fields::Failure& err);
void write_quality_gate_type(std::string& out, const QualityGateType& t);
bool read_execution_log_entry_type(const json::Value& v, ExecutionLogEntryType& out, json::fields::Failure& err);
void write_execution_log_entry_type(std::string& out, const ExecutionLogEntryType& t);

}  // namespace corvanta::agent::task_tracker
