#include "shell/tray_indicator.h"

#include "app/tray.h"
#include "app/version.h"

namespace corvanta::desktop::shell {

AppIndicator* new_tray_indicator(GtkMenu* menu, const std::string& icon_folder) {
  // Where no tray host answers on the session bus, ayatana-appindicator
  // falls back to a status icon and looks for the icon folder in the icon
  // theme's search path with a loop that, once past the list, goes on
  // reading while it finds zeros: one word past the array with glibc's
  // allocator, until an unmapped page (SIGSEGV) under AddressSanitizer's.
  // With the folder already in the list the loop stops on it, inside the
  // array; the fallback would have added the same folder anyway.
  if (!icon_folder.empty()) gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_folder.c_str());
  const std::string id(app::kIdentifier);
  AppIndicator* indicator = app_indicator_new_with_path(id.c_str(), id.c_str(),
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_folder.c_str());
  app_indicator_set_title(indicator, std::string(app::kTrayTooltip).c_str());
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator, menu);
  return indicator;
}

}  // namespace corvanta::desktop::shell
