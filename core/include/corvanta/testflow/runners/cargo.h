#pragma once
// CargoTestRunner: asks the test harness for JSON event lines ("-Z
// unstable-options --format=json" after the command's " -- "), runs the
// command through GenericRunner and turns every test event line of the
// output into a test case. Stable toolchains refuse -Z, so a step whose
// command gets the options also gets RUSTC_BOOTSTRAP=1 unless the flow or
// the step sets it.

#include "corvanta/testflow/runners/generic.h"

namespace corvanta::testflow::runners {

class CargoTestRunner final : public TestRunner {
 public:
  explicit CargoTestRunner(GenericRunnerOptions options = {}) : generic_(options) {}
  boost::asio::awaitable<StepOutput> run_step(const FlowStep& step, const EnvMap& env, OutputSender lines,
                                              runtime::CancellationToken cancel) const override;
  // One case per "test" event line, in line order; none without any.
  std::optional<std::vector<TestCaseResult>> parse_results(std::string_view output) const override;

  // The command as run; nullopt when it already asks for JSON.
  static std::optional<std::string> json_format_command(std::string_view run);

 private:
  GenericRunner generic_;
};

}  // namespace corvanta::testflow::runners
