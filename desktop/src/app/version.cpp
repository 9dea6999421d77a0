#include "app/version.h"

namespace corvanta::desktop::app {

const std::string& release_name() {
  // built once: crash reports read it from any thread
  static const std::string name = std::string(kPackageName) + "@" + CORVANTA_VERSION;
  return name;
}

}  // namespace corvanta::desktop::app
