#pragma once
// The tray item of the running program.

#include <libayatana-appindicator/app-indicator.h>

#include <string>

namespace corvanta::desktop::shell {

// An active indicator titled like the program, showing `menu`, whose icon
// (named like the program's identifier) is looked up in `icon_folder` as
// well as in the icon theme, by a tray host and by the window system's own
// status icon where there is no tray host. GTK must be initialised; the
// caller owns the indicator.
AppIndicator* new_tray_indicator(GtkMenu* menu, const std::string& icon_folder);

}  // namespace corvanta::desktop::shell
