#pragma once
// Which configured provider is active. Whether an entry has credentials it
// can use is config::is_configured (provider.h).

#include <optional>

#include "corvanta/config/provider.h"
#include "corvanta/config/provider_records.h"

namespace corvanta::config {

// The entry whose id is active_provider; none when no entry has that id.
std::optional<Provider> get_active_provider(const ProviderConfig& config);

}  // namespace corvanta::config
