#pragma once
// RFC 3339 date-times as record fields: a module whose schema declares
// `extern Timestamp <this header>` brings these into its namespace
// (using json::fields::read_timestamp; ...).

#include <string>

#include "corvanta/json/fields.h"
#include "corvanta/text/rfc3339.h"

namespace corvanta::json::fields {

using text::Timestamp;

// A string in RFC 3339 form, else "invalid value: string \"x\", expected an
// RFC 3339 date-time" (or the string's type error).
bool read_timestamp(const json::Value& v, Timestamp& out, Failure& err);
// The RFC 3339 text in UTC with the fraction the time has.
void write_timestamp(std::string& out, const Timestamp& t);

}  // namespace corvanta::json::fields
