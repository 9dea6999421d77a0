#pragma once
// A session's own choice of the provider and model of its next turns, kept
// in the settings table of the state database (so it outlives a restart):
// "model_override:{session id}" holds the model and
// "provider_override:{session id}" the provider's id of providers.json. An
// absent key, an empty value and a read error all mean no choice: the active
// provider and its model answer.

#include <string>
#include <string_view>

namespace corvanta::daemon::costs {

inline std::string model_override_key(std::string_view session_id) {
  return "model_override:" + std::string(session_id);
}
inline std::string provider_override_key(std::string_view session_id) {
  return "provider_override:" + std::string(session_id);
}

}  // namespace corvanta::daemon::costs
