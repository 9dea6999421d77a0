#pragma once
// A real temporary project and a runtime to run the tools on.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "corvanta/json/parse.h"
#include "corvanta/runtime/block_on.h"
#include "corvanta/runtime/runtime.h"
#include "corvanta/sidekick/tools/tools.h"
#include "corvanta/testkit/temp.h"

namespace corvanta::sidekick::tools::test {

class ToolTest : public ::testing::Test {
 protected:
  ToolTest() {
    std::filesystem::create_directories(project());
    ctx.project_root = project();
    rt.start();
  }
  ~ToolTest() override {
    rt.stop();
    rt.join();
  }

  // the project folder: inside the temporary folder, so that its parent
  // holds files outside the workspace
  std::filesystem::path project() const { return tmp.path() / "p"; }

  std::string call(std::string_view name, std::string_view args_json = "{}") {
    auto args = json::parse(args_json);
    EXPECT_TRUE(args.ok()) << args_json;
    return runtime::block_on(rt, execute_tool(ctx, name, args.ok() ? *args : json::Value()));
  }

  void write(const std::filesystem::path& rel, std::string_view content) const {
    const auto p = project() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  static std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  testkit::TempDir tmp{"sidekick-tools"};
  runtime::Runtime rt{2};
  ToolContext ctx;
};

}  // namespace corvanta::sidekick::tools::test
