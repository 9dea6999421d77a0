#pragma once
// Pop-out windows: a page of an allowed HTTPS site in a window of its own,
// under a label the front end chooses. Pop-outs get no bridge to the
// desktop's commands; the shell refuses their navigations that leave HTTPS
// or the allow-list.

#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"

namespace corvanta::desktop::app {

// Labels neither command accepts (compared exactly).
inline constexpr std::string_view kReservedWindowLabels[] = {"main", "Main", "settings"};
inline constexpr const char* kPopoutHostsVariable = "CORVANTA_POPOUT_HOSTS";

// CORVANTA_POPOUT_HOSTS (host names separated by commas, blanks ignored)
// when set and not empty, else the live-view host of the web-scraping
// service and its own domain.
std::vector<std::string> popout_allowlist();
// A host equal to an entry, or ending with "." and an entry; an IP address never.
bool popout_host_allowed(std::string_view host);
// Why the URL may not be shown in a pop-out ("Invalid URL: {}", "Only
// HTTPS URLs are allowed, got: {}", "Host '{}' is not in the popout
// allowlist"); empty when it may. `normalized` receives the serialised URL.
std::string popout_url_refusal(std::string_view url, std::string* normalized = nullptr);

// The commands: JSON null, or throw std::runtime_error with the error text.
std::string open_popout_window(AppHandle& app, const std::string& label, const std::string& title, std::string_view url,
                               double width, double height);
std::string close_popout_window(AppHandle& app, const std::string& label);

}  // namespace corvanta::desktop::app
