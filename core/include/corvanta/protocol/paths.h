#pragma once
// Request fields that name a file or a folder, as the schema marks them
// ("path <kind>"): what each may name, and the texts a request carries in
// them. The router resolves every one before a handler runs.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/protocol/envelope.h"

namespace corvanta::protocol {

enum class PathKind : std::uint8_t {
  project,  // a registered project: its id, or its folder
  beneath,  // a path beneath a registered project: relative to the record's project, or absolute
  machine,  // any place on the machine: the full token only
  remote,   // a repository's address on another machine; one here (a folder, file://) for the full token only
};
std::string_view to_string(PathKind kind);

// One path field of a request kind: its dotted name in the data
// ("config.project_path"), its kind, and whether it holds a list of texts.
struct PathField {
  std::string_view field;
  PathKind kind;
  bool list;
};

// One path text of a request, in place: the resolver may replace it with
// the resolved form.
struct PathValue {
  std::string_view field;
  PathKind kind;
  std::string* value;
};

// The path fields of a kind, in the schema's order (empty for most kinds).
std::span<const PathField> request_path_fields(RequestKind kind);
// The path texts the request carries: one per present text, one per
// element of a list.
std::vector<PathValue> request_path_values(WsRequest& request);
// The text member `name` of the request's data (its `project_id`, say);
// nullptr when there is none or it is empty.
const std::string* request_text(const WsRequest& request, std::string_view name);
// Whether only the full token ("*") may send the kind, whatever the
// families a narrower token names.
bool request_needs_full_token(RequestKind kind);

}  // namespace corvanta::protocol
