/*
 * Builds the application context on a pthread with an enlarged stack, ends the process when a
 * start fails, and answers the git runner's trust question from the project registry. A Job on the
 * caller's stack carries the callable to the new thread and the failure flag back. Both fatal
 * exits here write straight to the descriptor and leave through _exit, so no destructors or exit
 * handlers run.
 */
#include "app/startup.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <string>

#include "corvanta/crash_report/crash_report.h"
#include "corvanta/git_runner/git_runner.h"
#include "corvanta/project_registry/project_registry.h"

namespace corvanta::desktop::app {
namespace {

// write may take only part of the text, so the loop drops what was taken and goes on; an error or
// a zero return ends it silently.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Job {
  const std::function<void()>* build;
  bool failed = false;
};

// An exception leaving a thread's start routine would terminate the process, so both handlers turn
// it into a log entry and the failed flag.
void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    (*job->build)();
  } catch (const std::exception& e) {
    crash_report::write_crash_log(crash_report::PanicInfo{e.what(), {}, 0, 0});
    job->failed = true;
  } catch (...) {
    crash_report::write_crash_log(crash_report::PanicInfo{});
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

void build_on_context_thread(const std::function<void()>& build) {
  Job job{&build};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread{};
  // The thread uses job by address; the join below keeps that frame alive until it is done.
  if (rc == 0) rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) crash_report::panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (job.failed) {
    write_stderr(std::string(kContextPanicLine) + "\n");
    ::_exit(crash_report::kExitStatus);
  }
}

void fail_start(std::string_view error) {
  write_stderr("Fatal: Failed to start Corvanta: " + std::string(error) + "\n");
  ::_exit(1);
}

void trust_registered_projects() {
  git_runner::set_trust_source([](const std::filesystem::path& folder) {
    namespace pr = project_registry;
    git_runner::TrustAnswer answer;
    const pr::ProjectRegistry registry = pr::load_project_registry();
    // the project the folder is, else the nearest it lies in; a folder
    // beneath a trusted project is trusted with it only as the daemon
    // tells it: here it is not
    std::size_t longest = 0;
    for (const auto& [id, p] : registry.projects) {
      if (pr::same_path(p.path, folder.string())) {
        answer.trusted = p.git_trusted;
        answer.project = p.path;
        return answer;
      }
      // The longest enclosing path wins: with projects /a and /a/b, folder /a/b/c names /a/b. Only
      // project is set here, not trusted.
      if (git_runner::resolves_below(p.path, folder) && p.path.size() > longest) {
        longest = p.path.size();
        answer.project = p.path;
      }
    }
    return answer;
  });
}

}  // namespace corvanta::desktop::app
