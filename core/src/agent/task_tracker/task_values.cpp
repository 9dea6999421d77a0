#include "corvanta/agent/task_tracker/task_values.h"

#include <array>
#include <span>

#include "corvanta/json/error.h"
#include "corvanta/json/fields.h"
#include "corvanta/text/rfc3339.h"

namespace corvanta::agent::task_tracker {

namespace fields = json::fields;

namespace {

constexpr std::string_view kStatusNames[] = {"Pending", "InProgress", "Review", "Completed",
                                             "Failed",  "Skipped",    "Blocked"};
constexpr std::string_view kEventNames[] = {
    "Created",         "StatusChanged",     "Assigned",     "Unassigned",   "CommentAdded",
    "DependencyAdded", "DependencyRemoved", "PriorityChanged", "TitleChanged", "DescriptionChanged",
    "PhaseChanged",    "SubtaskAdded",      "SubtaskRemoved", "SubtaskStatusChanged"};
constexpr std::string_view kGateNames[] = {"UnitTests",    "IntegrationTests", "Compilation",  "Linting",
                                           "CodeCoverage", "SecurityScan",     "ManualReview", "Custom"};
constexpr std::string_view kLogNames[] = {"TaskStarted",      "TaskCompleted",      "TaskFailed",   "CheckpointSaved",
                                          "AgentAssigned",    "AgentAction",        "ToolInvocation", "QAGateChecked",
                                          "TestExecuted",     "RecoveryAttempted",  "ManualIntervention", "System",
                                          "Custom"};

std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

// An externally tagged variant: "Name" for one without data, {"Name": data}
// for one with. Gives the index and the data (null when there is none).
bool read_tag(const json::Value& v, std::span<const std::string_view> names, std::string_view expecting,
              std::size_t& index, const json::Value*& data, std::string& err) {
  static const json::Value null_value;
  std::string_view name;
  if (v.is_string()) {
    name = v.as_string();
    data = &null_value;
  } else if (v.is_object() && v.as_object().size() == 1) {
    name = v.as_object()[0].name;
    data = &v.as_object()[0].value;
  } else {
    err = fields::invalid_type(v, expecting);
    return false;
  }
  auto i = index_of(names, name);
  if (!i) {
    err = json::unknown_variant(name, names);
    return false;
  }
  index = *i;
  return true;
}

// The {"from":..,"to":..} object of a change.
bool read_from_to(const json::Value& v, std::string_view variant, const json::Value*& from, const json::Value*& to,
                  std::string& err) {
  if (!v.is_object()) {
    err = fields::invalid_type(v, std::string("struct variant TaskEventType::") + std::string(variant));
    return false;
  }
  from = to = nullptr;
  for (const auto& m : v.as_object()) {
    const json::Value** slot = m.name == "from" ? &from : m.name == "to" ? &to : nullptr;
    if (!slot) continue;
    if (*slot) {
      err = json::duplicate_field(m.name);
      return false;
    }
    *slot = &m.value;
  }
  if (!from) {
    err = json::missing_field("from");
    return false;
  }
  if (!to) {
    err = json::missing_field("to");
    return false;
  }
  return true;
}

bool read_one(const json::Value& v, std::string_view variant, std::string_view member, const json::Value*& out,
              std::string& err) {
  if (!v.is_object()) {
    err = fields::invalid_type(v, std::string("struct variant TaskEventType::") + std::string(variant));
    return false;
  }
  out = nullptr;
  for (const auto& m : v.as_object()) {
    if (m.name != member) continue;
    if (out) {
      err = json::duplicate_field(member);
      return false;
    }
    out = &m.value;
  }
  if (!out) {
    err = json::missing_field(member);
    return false;
  }
  return true;
}

bool read_status(const json::Value& v, std::uint8_t& out, std::string& err) {
  std::size_t i = 0;
  if (!fields::read_unit_enum(v, kStatusNames, i, err)) return false;
  out = static_cast<std::uint8_t>(i);
  return true;
}

bool read_optional_string(const json::Value& v, std::optional<std::string>& out, std::string& err) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  out.emplace();
  return fields::read_string(v, *out, err);
}

void write_optional_string(std::string& out, const std::optional<std::string>& s) {
  if (s)
    fields::write_string(out, *s);
  else
    out += "null";
}

template <class T>
bool read_custom_enum(const json::Value& v, std::span<const std::string_view> names, std::string_view expecting,
                      T& out, std::string& err) {
  std::size_t i = 0;
  const json::Value* data = nullptr;
  if (!read_tag(v, names, expecting, i, data, err)) return false;
  out = T{};
  out.kind = static_cast<typename T::Kind>(i);
  if (out.kind == T::Kind::Custom) return fields::read_string(*data, out.custom, err);
  return true;
}

template <class T>
void write_custom_enum(std::string& out, std::span<const std::string_view> names, const T& t) {
  const std::string_view name = names[static_cast<std::size_t>(t.kind)];
  if (t.kind != T::Kind::Custom) {
    fields::write_string(out, name);
    return;
  }
  out += '{';
  fields::write_string(out, name);
  out += ':';
  fields::write_string(out, t.custom);
  out += '}';
}

}  // namespace

static bool read_impl(const json::Value& v, TaskTime& out, std::string& err) {
  if (!v.is_string()) {
    err = fields::field_invalid_type(v, "an RFC 3339 formatted date and time string");
    return false;
  }
  auto t = text::parse_rfc3339(v.as_string());
  if (!t) {
    err = json::invalid_value(json::describe(v), "an RFC 3339 formatted date and time string");
    return false;
  }
  out = *t;
  return true;
}

static void write_impl(std::string& out, TaskTime t) { fields::write_string(out, text::format_rfc3339(t)); }

static bool read_impl(const json::Value& v, TaskPath& out, std::string& err) {
  if (!v.is_string()) {
    err = fields::field_invalid_type(v, "path string");
    return false;
  }
  out = TaskPath(v.as_string());
  return true;
}

static void write_impl(std::string& out, const TaskPath& p) { fields::write_string(out, p.native()); }

static bool read_impl(const json::Value& v, TaskEventType& out, std::string& err) {
  std::size_t i = 0;
  const json::Value* data = nullptr;
  if (!read_tag(v, kEventNames, "enum TaskEventType", i, data, err)) return false;
  out = TaskEventType{};
  out.kind = static_cast<TaskEventType::Kind>(i);
  const std::string_view name = kEventNames[i];
  const json::Value* from = nullptr;
  const json::Value* to = nullptr;
  const json::Value* one = nullptr;
  using K = TaskEventType::Kind;
  switch (out.kind) {
    case K::Created:
    case K::Unassigned:
    case K::CommentAdded:
    case K::DescriptionChanged:
      return true;
    case K::StatusChanged:
      return read_from_to(*data, name, from, to, err) && read_status(*from, out.from_status, err) &&
             read_status(*to, out.to_status, err);
    case K::PriorityChanged:
      return read_from_to(*data, name, from, to, err) && fields::read_u8(*from, out.from_priority, err) &&
             fields::read_u8(*to, out.to_priority, err);
    case K::TitleChanged:
      if (!read_from_to(*data, name, from, to, err)) return false;
      out.from_text.emplace();
      out.to_text.emplace();
      return fields::read_string(*from, *out.from_text, err) && fields::read_string(*to, *out.to_text, err);
    case K::PhaseChanged:
      return read_from_to(*data, name, from, to, err) && read_optional_string(*from, out.from_text, err) &&
             read_optional_string(*to, out.to_text, err);
    case K::Assigned:
      return read_one(*data, name, "agent", one, err) && fields::read_string(*one, out.text, err);
    case K::DependencyAdded:
    case K::DependencyRemoved:
      return read_one(*data, name, "depends_on", one, err) && fields::read_string(*one, out.text, err);
    case K::SubtaskAdded:
    case K::SubtaskRemoved:
      return read_one(*data, name, "subtask_id", one, err) && fields::read_string(*one, out.text, err);
    case K::SubtaskStatusChanged:
      return read_one(*data, name, "is_subtask", one, err) && fields::read_bool(*one, out.flag, err);
  }
  return true;
}

static void write_impl(std::string& out, const TaskEventType& e) {
  using K = TaskEventType::Kind;
  const std::string_view name = kEventNames[static_cast<std::size_t>(e.kind)];
  auto open = [&] {
    out += '{';
    fields::write_string(out, name);
    out += ":{";
  };
  switch (e.kind) {
    case K::Created:
    case K::Unassigned:
    case K::CommentAdded:
    case K::DescriptionChanged:
      fields::write_string(out, name);
      return;
    case K::StatusChanged:
      open();
      out += "\"from\":";
      fields::write_string(out, kStatusNames[e.from_status % 7]);
      out += ",\"to\":";
      fields::write_string(out, kStatusNames[e.to_status % 7]);
      break;
    case K::PriorityChanged:
      open();
      out += "\"from\":";
      fields::write_u8(out, e.from_priority);
      out += ",\"to\":";
      fields::write_u8(out, e.to_priority);
      break;
    case K::TitleChanged:
    case K::PhaseChanged:
      open();
      out += "\"from\":";
      if (e.kind == K::TitleChanged)
        fields::write_string(out, e.from_text.value_or(""));
      else
        write_optional_string(out, e.from_text);
      out += ",\"to\":";
      if (e.kind == K::TitleChanged)
        fields::write_string(out, e.to_text.value_or(""));
      else
        write_optional_string(out, e.to_text);
      break;
    case K::Assigned:
      open();
      out += "\"agent\":";
      fields::write_string(out, e.text);
      break;
    case K::DependencyAdded:
    case K::DependencyRemoved:
      open();
      out += "\"depends_on\":";
      fields::write_string(out, e.text);
      break;
    case K::SubtaskAdded:
    case K::SubtaskRemoved:
      open();
      out += "\"subtask_id\":";
      fields::write_string(out, e.text);
      break;
    case K::SubtaskStatusChanged:
      open();
      out += "\"is_subtask\":";
      fields::write_bool(out, e.flag);
      break;
  }
  out += "}}";
}

static bool read_impl(const json::Value& v, QualityGateType& out, std::string& err) {
  return read_custom_enum(v, kGateNames, "enum QualityGateType", out, err);
}
static void write_impl(std::string& out, const QualityGateType& t) { write_custom_enum(out, kGateNames, t); }

static bool read_impl(const json::Value& v, ExecutionLogEntryType& out, std::string& err) {
  return read_custom_enum(v, kLogNames, "enum ExecutionLogEntryType", out, err);
}
static void write_impl(std::string& out, const ExecutionLogEntryType& t) { write_custom_enum(out, kLogNames, t); }

// The generated readers' entry points: a failure is placed at the value.
#define CORVANTA_TASK_VALUE(Type, name)                                                 \
  bool read_##name(const json::Value& v, Type& out, fields::Failure& f) {              \
    std::string err;                                                                    \
    return read_impl(v, out, err) || fields::fail_at(v, f, std::move(err));             \
  }                                                                                     \
  void write_##name(std::string& out, const Type& x) { write_impl(out, x); }
CORVANTA_TASK_VALUE(TaskPath, task_path)
CORVANTA_TASK_VALUE(TaskEventType, task_event_type)
CORVANTA_TASK_VALUE(QualityGateType, quality_gate_type)
CORVANTA_TASK_VALUE(ExecutionLogEntryType, execution_log_entry_type)
#undef CORVANTA_TASK_VALUE

bool read_task_time(const json::Value& v, TaskTime& out, fields::Failure& f) {
  std::string err;
  return read_impl(v, out, err) || fields::fail_at(v, f, std::move(err));
}
void write_task_time(std::string& out, TaskTime t) { write_impl(out, t); }

}  // namespace corvanta::agent::task_tracker
