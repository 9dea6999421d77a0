// The entry of corvanta-daemon.
#include "main/run_daemon.h"

int main(int argc, char** argv) { return corvanta::daemon::main::main(argc, argv); }
