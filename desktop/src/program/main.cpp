// The entry of corvanta-desktop.
#include "corvanta/crash_report/crash_report.h"
#include "corvanta/log/log.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  // first, so that a failure in any later step leaves a crash log
  corvanta::crash_report::install();
  corvanta::log::init("corvanta_desktop=info");
  corvanta::log::logger("corvanta_desktop").info("Starting Corvanta v{}", CORVANTA_VERSION);
  return corvanta::desktop::shell::run(argc, argv);
}
