#include "costs/pricing.h"

#include <string>

namespace corvanta::daemon::costs {
namespace {

struct PriceRow {
  std::string_view key;  // lower case
  ModelPrice price;
};

// Tested in this order, the first hit decides: a longer key whose shorter
// form is also a key ("gpt-4o", "gpt-4") must come first.
constexpr PriceRow kPriceTable[] = {
    {"opus", {15.0, 75.0}},  {"sonnet", {3.0, 15.0}}, {"haiku", {0.25, 1.25}},     {"gpt-4o", {2.5, 10.0}},
    {"gpt-4", {10.0, 30.0}}, {"gpt-3.5", {0.5, 1.5}}, {"gemini-pro", {1.25, 5.0}}, {"gemini-flash", {0.075, 0.3}},
};

// The keys are ASCII, so folding ASCII letters is the whole of the case match.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

ModelPrice model_price(std::string_view model) {
  const std::string name = ascii_lower(model);
  for (const auto& row : kPriceTable)
    if (name.find(row.key) != std::string::npos) return row.price;
  return kFallbackModelPrice;
}

double model_cost_usd(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens) {
  const ModelPrice p = model_price(model);
  return p.input_per_million * static_cast<double>(input_tokens) / 1'000'000.0 +
         p.output_per_million * static_cast<double>(output_tokens) / 1'000'000.0;
}

}  // namespace corvanta::daemon::costs
