#pragma once
// The model price table: US dollars per million tokens, one row per model
// family, looked up by a substring of the model name. Every estimate of a
// model call's cost in the daemon (the autopilot's turns, the chat turn's
// budget) goes through here, so that one table holds the prices.

#include <cstdint>
#include <string_view>

namespace corvanta::daemon::costs {

struct ModelPrice {
  double input_per_million = 0.0;
  double output_per_million = 0.0;
  bool operator==(const ModelPrice&) const = default;
};

// The price of the unknown model (and of a call whose model is not known):
// the mid-range row, so that an unknown model is never free.
inline constexpr ModelPrice kFallbackModelPrice{3.0, 15.0};

// The first row whose key the model name contains, case ignored (keys are
// tested in table order, "gpt-4o" before "gpt-4"); the fallback price when
// no row matches.
ModelPrice model_price(std::string_view model);

// input price x input tokens / 1e6 + output price x output tokens / 1e6, in
// doubles.
double model_cost_usd(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens);

}  // namespace corvanta::daemon::costs
