#include <gtest/gtest.h>

#include <algorithm>

#include "corvanta/agent/chat_orchestrator/tool_definitions.h"
#include "corvanta/json/write.h"
#include "tool_fixture.h"

namespace corvanta::agent::chat_orchestrator {
namespace {

using harness::ParamType;

std::vector<std::string> names_of(const std::vector<ToolSpec>& tools) {
  std::vector<std::string> names;
  for (const ToolSpec& t : tools) names.push_back(t.name);
  return names;
}

TEST(ToolCatalogue, SelectionsInNameOrder) {
  const auto all = tool_definitions();
  EXPECT_EQ(all.size(), 45u);
  for (const auto& [name, spec] : all) {
    EXPECT_EQ(spec.cache_control, "ephemeral") << name;
    for (const auto& [param, p] : spec.input_schema.properties) EXPECT_FALSE(p.default_value) << name << "." << param;
  }
  EXPECT_EQ(names_of(orchestrator_tool_registry()),
            (std::vector<std::string>{"bootstrap_agent_team", "spawn_agent", "task_add_dependency", "task_add_subtask",
                                      "task_complete", "task_create", "task_get", "task_list", "task_remove_dependency",
                                      "task_update"}));
  const auto agent = names_of(build_tool_registry());
  EXPECT_EQ(agent.size(), 26u);
  EXPECT_TRUE(std::is_sorted(agent.begin(), agent.end()));
  for (const char* absent : {"toolbox_search", "lsp", "todo_write"}) {
    EXPECT_EQ(std::find(agent.begin(), agent.end(), absent), agent.end()) << absent;
  }
}

// The selections are made once and shared; each entry is the catalogue's
// own definition of that tool.
TEST(ToolCatalogue, SelectionsAreMadeOnceFromTheCatalogue) {
  const auto all = tool_definitions();
  for (const std::vector<ToolSpec>* selection :
       {&orchestrator_tool_registry(), &file_tool_registry(), &build_tool_registry()}) {
    for (const ToolSpec& tool : *selection) {
      const ToolSpec& defined = all.at(tool.name);
      EXPECT_EQ(tool.description, defined.description) << tool.name;
      EXPECT_EQ(tool.cache_control, defined.cache_control) << tool.name;
      EXPECT_EQ(json::to_string(harness::tool_to_json_schema(tool.input_schema)),
                json::to_string(harness::tool_to_json_schema(defined.input_schema)))
          << tool.name;
    }
  }
  EXPECT_EQ(&orchestrator_tool_registry(), &orchestrator_tool_registry());
  EXPECT_EQ(&file_tool_registry(), &file_tool_registry());
  EXPECT_EQ(&build_tool_registry(), &build_tool_registry());
  EXPECT_EQ(names_of(file_tool_registry()),
            (std::vector<std::string>{"edit_file", "glob", "grep", "read_file", "write_file"}));
}

TEST(ToolCatalogue, ParameterShapes) {
  const auto all = tool_definitions();
  EXPECT_EQ(all.at("lsp").input_schema.required,
            (std::vector<std::string>{"operation", "filePath", "line", "character"}));
  EXPECT_TRUE(all.at("read_file").input_schema.required == std::vector<std::string>{"file_path"});
  EXPECT_EQ(all.at("edit_file").input_schema.required,
            (std::vector<std::string>{"file_path", "old_string", "new_string"}));
  const auto& grep = all.at("grep").input_schema.properties;
  for (const char* flag : {"-A", "-B", "-C", "-i", "-n"}) EXPECT_TRUE(grep.count(flag)) << flag;
  const auto& todos = all.at("todo_write").input_schema;
  EXPECT_EQ(todos.required, std::vector<std::string>{"todos"});
  EXPECT_EQ(todos.properties.at("todos").items->param_type, ParamType::Object);
  const auto& list = all.at("list_checkpoints");
  EXPECT_EQ(json::to_string(harness::tool_to_json_schema(list.input_schema)),
            R"({"properties":{},"required":[],"type":"object"})");
  const std::string& script = all.at("execute_script").description;
  EXPECT_NE(script.find("Lua"), std::string::npos);
  EXPECT_NE(script.find("syntax"), std::string::npos);
  EXPECT_EQ(script.find("no network"), std::string::npos);
}

// A value of the parameter's type, as a model would give it.
json::Value sample(const harness::ParamSpec& p, const std::string& name) {
  switch (p.param_type) {
    case ParamType::String: return p.enum_values ? json::Value(p.enum_values->front()) : json::Value("sample-" + name);
    case ParamType::Number:
    case ParamType::Integer: return 1;
    case ParamType::Boolean: return true;
    case ParamType::Array: return json::Array{};
    case ParamType::Object: return json::Object{};
    case ParamType::Null: return nullptr;
  }
  return nullptr;
}

class ToolContract : public testing::ToolTest {};

// The catalogue and the dispatcher agree: whatever a selection offers,
// called with its required arguments, is never refused for a missing one.
TEST_F(ToolContract, RequiredArgumentsAreEnough) {
  testing::write(project() / "sample-file_path", "one\ntwo\n");
  std::vector<ToolSpec> offered = orchestrator_tool_registry();
  for (const ToolSpec& t : build_tool_registry()) offered.push_back(t);
  for (const ToolSpec& tool : offered) {
    json::Object args;
    for (const std::string& name : tool.input_schema.required) {
      args.push_back({name, sample(tool.input_schema.properties.at(name), name)});
    }
    if (tool.name == "execute_command") args = {{"command", "true"}};
    ToolCallOutcome o = dispatch(testing::make_call(tool.name, std::move(args)));
    if (auto* e = std::get_if<ToolCallError>(&o)) {
      EXPECT_EQ(e->message.find("requires '"), std::string::npos) << tool.name << ": " << e->message;
    }
  }
}

}  // namespace
}  // namespace corvanta::agent::chat_orchestrator
