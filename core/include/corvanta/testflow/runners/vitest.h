#pragma once
// VitestRunner: asks vitest for its JSON report (" --reporter=json" added
// unless the command asks for one), runs the command through GenericRunner
// and reads the test cases out of the report in the output.

#include "corvanta/testflow/runners/generic.h"

namespace corvanta::testflow::runners {

class VitestRunner final : public TestRunner {
 public:
  explicit VitestRunner(GenericRunnerOptions options = {}) : generic_(options) {}
  boost::asio::awaitable<StepOutput> run_step(const FlowStep& step, const EnvMap& env, OutputSender lines,
                                              runtime::CancellationToken cancel) const override;
  // The first JSON object of the output, read as vitest's report: one case
  // per test, file by file; none when that object is no report or lists no
  // file.
  std::optional<std::vector<TestCaseResult>> parse_results(std::string_view output) const override;

  // The command as run.
  static std::string reporter_command(std::string_view run);

 private:
  GenericRunner generic_;
};

}  // namespace corvanta::testflow::runners
