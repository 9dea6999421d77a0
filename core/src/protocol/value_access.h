#pragma once
// The message layer reads and writes record fields by the JSON layer's rules.

#include "corvanta/json/fields.h"

namespace corvanta::protocol {
namespace detail = json::fields;
}  // namespace corvanta::protocol
