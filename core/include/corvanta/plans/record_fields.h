#pragma once
// The field types of plan.json that the JSON layer does not know by itself:
// times, written in UTC with "Z".

#include "corvanta/json/timestamp_field.h"

namespace corvanta::plans {

using text::Timestamp;
using json::fields::read_timestamp;
using json::fields::write_timestamp;

}  // namespace corvanta::plans
