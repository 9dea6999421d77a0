#pragma once
// Percent-encoding of the values that go into request URLs.

#include <string>
#include <string_view>

namespace corvanta::http {

// `value` as one query value: everything but letters, digits and "-._~"
// is escaped as %XX.
std::string query_value(std::string_view value);

// `segment` as one path segment, escaped as a query value; "." and ".."
// are escaped too, so that a segment never steps up or stays in place.
std::string path_segment(std::string_view segment);

// `path` as a path whose "/" separate segments: escaped as a query value
// but for the slashes.
std::string path_value(std::string_view path);

// Whether `value` is "http[s]://host[:port]" (one "/" at the end allowed)
// without user, path, query or fragment: what a base-address setting names.
bool is_origin(std::string_view value);

}  // namespace corvanta::http
