#pragma once
// GenericRunner: a Run step's command under `sh -c` in its own process
// group, with the runner's environment without secrets, then the engine's
// map, then the step's env. Both streams are read to their end (after the
// command exits, for at most output_drain while something it left behind
// holds them open). Cancelling kills the whole group and reaps it.

#include "corvanta/testflow/runners/runner.h"

namespace corvanta::testflow::runners {

struct GenericRunnerOptions {
  std::chrono::milliseconds output_drain{500};
  // Bytes of output kept for the step's assertions; every line is streamed
  // all the same, and a marked line says how much was not kept.
  std::size_t kept_output_limit = 32 * 1024 * 1024;
  // Bytes kept of one line; the rest is dropped and the cut marked.
  std::size_t line_limit = 1024 * 1024;
};

class GenericRunner final : public TestRunner {
 public:
  explicit GenericRunner(GenericRunnerOptions options = {}) : options_(options) {}
  boost::asio::awaitable<StepOutput> run_step(const FlowStep& step, const EnvMap& env, OutputSender lines,
                                              runtime::CancellationToken cancel) const override;
  // Never finds any.
  std::optional<std::vector<TestCaseResult>> parse_results(std::string_view output) const override;

 private:
  GenericRunnerOptions options_;
};

}  // namespace corvanta::testflow::runners
