#pragma once
// The review job commands: reviewer_list_cloud_jobs pages through an
// organisation's jobs (newest first), reviewer_get_cloud_job shows one,
// reviewer_cancel_cloud_job cancels one. Each call opens the state database
// afresh and answers JSON, or throws the text the front end receives.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "reviewer/cloud/cloud_args.h"

namespace corvanta::desktop::reviewer::cloud {

// The error of these commands; what() is the text the front end receives.
// A store call that ends in anything but the store's own error is answered
// "task join error: {}" instead, as a plain std::runtime_error.
class CloudCommandError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t { EmptyOrgId, JobNotFound, Repo, Internal };
  static CloudCommandError empty_org_id();
  static CloudCommandError job_not_found();
  static CloudCommandError repo(std::string_view text);
  static CloudCommandError internal(std::string_view text);
  Kind kind() const { return kind_; }

 private:
  CloudCommandError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

// A JSON array of job objects: limit 20 and offset 0 when absent; a
// negative limit lists every job from the offset on.
std::string list_cloud_jobs(const ListCloudJobsArgs& args);

// The job object, when the job is among the organisation's 1000 newest.
std::string get_cloud_job(const CloudJobArgs& args);

// Marks the job cancelled ("CANCELLED_BY_USER", "Cancelled via app", the
// finish time now) keeping its recorded cost and token counts, and sets the
// cancel flag of a local review of that id still running. Answers
// {"jobId":...,"status":"cancelled"}.
std::string cancel_cloud_job(const CloudJobArgs& args);

}  // namespace corvanta::desktop::reviewer::cloud
