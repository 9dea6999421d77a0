#pragma once
// The desktop program's identity.

#include <string>
#include <string_view>

namespace corvanta::desktop::app {

inline constexpr std::string_view kPackageName = "corvanta-desktop";
inline constexpr std::string_view kProductName = "Corvanta";
inline constexpr std::string_view kIdentifier = "com.corvanta.app";

// "corvanta-desktop@<version>", the release crash reports carry.
const std::string& release_name();

}  // namespace corvanta::desktop::app
