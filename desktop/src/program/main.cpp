// The entry of corvanta-desktop.
#include <cstdio>
#include <exception>

#include "corvanta/crash_report/crash_report.h"
#include "corvanta/crash_report/sentry.h"
#include "corvanta/log/log.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  // first, so that a failure in any later step leaves a crash log; the
  // crash log and pending reports are shared with the daemon, so reports
  // carry this program's name
  corvanta::crash_report::set_program("corvanta-desktop");
  corvanta::crash_report::install();
  corvanta::log::init("corvanta_desktop=info");
  corvanta::log::logger("corvanta_desktop").info("Starting Corvanta v{}", CORVANTA_VERSION);
  corvanta::crash_report::SentryGuard crash_reporting;
  try {
    crash_reporting = corvanta::crash_report::start_sentry(corvanta::crash_report::dsn_from_env());
  } catch (const std::exception& e) {
    // a SENTRY_DSN that is no DSN: said once, and the program runs without crash reports
    std::fprintf(stderr, "SENTRY_DSN: %s; crash reports are off\n", e.what());
  }
  return corvanta::desktop::shell::run(argc, argv);
}
