#pragma once
// The field types of the registry files that the JSON layer does not know
// by itself.

#include "corvanta/json/timestamp_field.h"

namespace corvanta::project_registry {

using text::Timestamp;
using json::fields::read_timestamp;
using json::fields::write_timestamp;

}  // namespace corvanta::project_registry
