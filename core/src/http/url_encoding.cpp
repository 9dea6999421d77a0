/*
 * Percent-encodes text for URLs and tests whether a string is a bare http or https origin. The
 * encoders keep unreserved characters and turn the rest into percent escapes; path_value() keeps
 * the slash as well.
 */
#include "corvanta/http/url_encoding.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace corvanta::http {

std::string query_value(std::string_view value) { return boost::urls::encode(value, boost::urls::unreserved_chars); }

std::string path_segment(std::string_view segment) {
  // a segment of dots alone would be taken as a step up or in place
  if (segment == "." || segment == "..") return segment == "." ? "%2E" : "%2E%2E";
  return boost::urls::encode(segment, boost::urls::unreserved_chars);
}

// For a/b c this gives a/b%20c, where path_segment() gives a%2Fb%20c.
std::string path_value(std::string_view path) {
  static constexpr auto kPathChars = boost::urls::unreserved_chars + '/';
  return boost::urls::encode(path, kPathChars);
}

bool is_origin(std::string_view value) {
  std::string_view rest;
  if (value.starts_with("https://")) {
    rest = value.substr(8);
  } else if (value.starts_with("http://")) {
    rest = value.substr(7);
  } else {
    return false;
  }
  // Only one trailing slash is dropped: a second one stays in rest and fails the loop below.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return false;
  for (char c : rest) {
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' || static_cast<unsigned char>(c) <= 0x20)
      return false;
  }
  return true;
}

}  // namespace corvanta::http
