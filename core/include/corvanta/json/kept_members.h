#pragma once
// What a store does not know of a file of the user's: the members a person
// (or a newer version of the system) put in the file that the store's reader
// passes over. They are found by a round trip, the file read by the store
// and written again, and put back into the store's next text, so that a save
// keeps them.

#include <string>
#include <string_view>

namespace corvanta::json {

// `written` (the store's new text) with every member of `original` (the
// file as it is) that `round_trip` (the store's text of what it read from
// `original`) lacks, put back in the object where it was: objects match by
// member name, array elements by their "id" string member. A member the new
// text holds already is left as it is. When any of the three does not
// parse, or nothing is to be kept, `written` is returned as it is; else the
// result is written pretty when `pretty`, compact otherwise.
std::string keep_unknown_members(std::string_view original, std::string_view round_trip, std::string_view written,
                                 bool pretty);

}  // namespace corvanta::json
