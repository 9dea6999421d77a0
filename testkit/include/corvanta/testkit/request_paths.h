#pragma once
// Requests whose path fields (the ones the schema marks "path") hold texts a
// test chooses: every other field as the schema's default data gives it.
//
//   auto r = testkit::request_with_paths(RequestKind::GetFileDiff,
//                                        [&](const protocol::PathField& f) { return project.string(); });
//   ws.send_text(testkit::request_text("id-1", r));

#include <functional>
#include <optional>
#include <string>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/paths.h"

namespace corvanta::testkit {

// The request of `kind` with each of its path fields set to `value_of(field)`
// (a list field to a list of that one text), and its top-level `project_id`,
// when it has one, to `project_id`. Throws std::runtime_error when the data
// does not read back.
protocol::WsRequest request_with_paths(protocol::RequestKind kind,
                                       const std::function<std::string(const protocol::PathField&)>& value_of,
                                       const std::optional<std::string>& project_id = std::nullopt);

// The request as the text of a message with this id.
std::string request_text(const std::string& id, const protocol::WsRequest& request);
// Its data as JSON text (what Daemon::request sends beside the kind).
std::string request_data(const protocol::WsRequest& request);

}  // namespace corvanta::testkit
