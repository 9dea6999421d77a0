// The entry of corvanta-desktop.
#include <cstdio>

#include "app/version.h"

int main() {
  // The window (GTK and WebKitGTK) is not part of this build yet: say so
  // instead of pretending to start.
  std::fprintf(stderr, "Fatal: Failed to start Corvanta: the desktop window is not available yet\n");
  return 1;
}
