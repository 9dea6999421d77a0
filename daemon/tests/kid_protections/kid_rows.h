#pragma once
// The calls a kid account's model makes of tools that write files or run
// commands through families of their own (skills, the page designer, the
// bots' canvas), on whichever road the account's run is: a project that
// holds a skill and a design for them to change, the calls, and what must
// hold after (every call refused in the account's words, no file made or
// changed).

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "corvanta/json/value.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::daemon::kid_rows {

namespace fs = std::filesystem;

struct Call {
  std::string id;
  std::string tool;
  std::string input;  // a JSON object
};

inline const char* kSkill = "---\nname: kept-skill\ndescription: Kept\nversion: 1\n---\n\nThe steps.\n";
inline const char* kDesign = R"({"id":"kept-design","name":"Kept","tokens":{"color":"blue"}})";

inline fs::path skills(const fs::path& project) { return project / ".corvanta" / "skills"; }
inline fs::path designs(const fs::path& project) { return project / ".corvanta" / "designs"; }

// A skill and a design the calls would change.
inline void prepare(const fs::path& project) {
  testkit::write_file(skills(project) / "kept-skill.md", kSkill);
  testkit::write_file(designs(project) / "kept-design" / "design.json", kDesign);
}

inline std::vector<Call> calls() {
  return {
      {"tu-skill-new", "skill_create", R"({"name":"kid-skill","description":"Mine","steps":"rm -rf ~"})"},
      {"tu-skill-change", "skill_improve", R"({"name":"kept-skill","updates":"new steps","success":true})"},
      {"tu-design-new", "designer_generate", R"({"prompt":"a landing page"})"},
      {"tu-design-tokens", "designer_set_tokens", R"({"design_id":"kept-design","tokens":{"color":"red"}})"},
      {"tu-widget", "canvas_run_widget_command", R"({"widget_id":"w1","command":"id"})"},
  };
}

inline std::string refusal(const std::string& tool) {
  return "BLOCKED: The tool '" + tool + "' is not available on this account.";
}

// The text of every tool result a Messages request body carries, by its call.
inline std::map<std::string, std::string> tool_results(const json::Value& body) {
  std::map<std::string, std::string> out;
  const json::Value* messages = body.find("messages");
  if (!messages || !messages->is_array()) return out;
  for (const json::Value& m : messages->as_array()) {
    const json::Value* content = m.find("content");
    if (!content || !content->is_array()) continue;
    for (const json::Value& block : content->as_array()) {
      const json::Value* type = block.find("type");
      const json::Value* id = block.find("tool_use_id");
      const json::Value* text = block.find("content");
      if (type && type->is_string() && type->as_string() == "tool_result" && id && id->is_string() && text &&
          text->is_string())
        out[id->as_string()] = text->as_string();
    }
  }
  return out;
}

// Each call was refused as a tool the account may not use, and the project's
// skills and designs are as the test left them.
inline void expect_refused_and_unchanged(const std::map<std::string, std::string>& told, const fs::path& project) {
  for (const Call& c : calls()) {
    const auto it = told.find(c.id);
    ASSERT_NE(it, told.end()) << c.tool << " was never answered";
    // a loop may add a note of its own after the result
    EXPECT_EQ(it->second.substr(0, it->second.find("\n\n")), refusal(c.tool)) << it->second;
  }
  std::vector<std::string> made;
  for (const fs::path& folder : {skills(project), designs(project)})
    for (const auto& e : fs::directory_iterator(folder)) made.push_back(e.path().filename().string());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"kept-design", "kept-skill.md"}));
  EXPECT_EQ(testkit::read_file(skills(project) / "kept-skill.md"), kSkill);
  EXPECT_EQ(testkit::read_file(designs(project) / "kept-design" / "design.json"), kDesign);
}

}  // namespace corvanta::daemon::kid_rows
