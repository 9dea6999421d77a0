#pragma once
// The cloud sandbox commands: pause, resume and terminate a sandbox at the
// cloud sandbox service with the local daemon token as the bearer, and the
// two read commands the service cannot answer yet.

#include <string>
#include <string_view>

namespace corvanta::desktop::app {

enum class SandboxAction { pause, resume, terminate };

// The envelope's `data` as compact JSON. Blocks for the exchange (30 s at
// most). Throws std::runtime_error with the answer's error text.
std::string cloud_sandbox_action(SandboxAction action, std::string_view sandbox_id);

// Throw "No auth token available — are you signed in? ({})" when the
// daemon token cannot be read, else the fixed text naming the missing
// service feature; send nothing.
std::string cloud_instance_list();
std::string cloud_burn_rate();

}  // namespace corvanta::desktop::app
