#pragma once
// How a tool call's wait for the user's approval ended (approvals.h asks):
// the one value a call's result carries, that the transcript records by
// its name and the model's text is made from.

#include <cstdint>
#include <string_view>

namespace corvanta::agent {

// How a call's wait for the user ended, or that it did not wait.
enum class ApprovalOutcome : std::uint8_t {
  not_asked,      // the policy let it run without asking
  approved,       // the user said yes
  denied,         // the user said no
  timed_out,      // nobody answered within the limit: counts as denied
  stopped,        // the run was stopped (or its bot stopped) while it waited
  nobody_to_ask,  // no client could be asked, or the asking side went away
};

// The words the transcript keeps for it: "approved", "denied", "timed out",
// "stopped", "nobody could be asked"; empty for not_asked.
std::string_view approval_outcome_name(ApprovalOutcome outcome);

// Whether the call may run after this outcome.
inline bool lets_run(ApprovalOutcome outcome) {
  return outcome == ApprovalOutcome::not_asked || outcome == ApprovalOutcome::approved;
}

}  // namespace corvanta::agent
