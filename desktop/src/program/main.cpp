// The entry of corvanta-desktop: start-up in its fixed order, then the
// window system's loop on this (the main) thread until the application ends.
#include <cstdio>
#include <exception>
#include <optional>

#include "app/config.h"
#include "app/managed_state.h"
#include "app/startup.h"
#include "corvanta/crash_report/crash_report.h"
#include "corvanta/crash_report/sentry.h"
#include "corvanta/log/log.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  using namespace corvanta;
  desktop::shell::choose_renderer();
  // first, so that a failure in any later step leaves a crash log (and ends
  // the process with status 101); the crash log and pending reports are
  // shared with the daemon, so reports carry this program's name
  crash_report::set_program("corvanta-desktop");
  crash_report::install();
  log::init(log::kDefaultFilter);
  log::logger("corvanta_desktop").info("Starting Corvanta v{}", CORVANTA_VERSION);
  crash_report::SentryGuard crash_reporting;
  try {
    crash_reporting = crash_report::start_sentry(crash_report::dsn_from_env());
  } catch (const std::exception& e) {
    // a SENTRY_DSN that is no DSN: said once, and the program runs without crash reports
    std::fprintf(stderr, "SENTRY_DSN: %s; crash reports are off\n", e.what());
  }
  // registered before any window or command exists, and never replaced
  desktop::app::ManagedState state;
  desktop::app::trust_registered_projects();
  // one large routine builds the whole configuration: it gets a stack of
  // its own rather than the main thread's
  std::optional<desktop::app::AppContext> context;
  desktop::app::build_on_context_thread([&] { context = desktop::app::build_app_context(); });
  return desktop::shell::run(argc, argv, *context, state);
}
