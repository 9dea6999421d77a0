#pragma once
// Meetings of a project and their recordings, kept as JSON texts in the
// settings table of the state database: "meeting:{id}" (the meeting),
// "meetings:{project id}" (the project's meeting ids in creation order) and
// "recording:{id}" (one recording). Only the bookkeeping lives here: the
// call's media are not the daemon's, and the join token is made locally.
//
// Every read-change-write runs in one transaction of the state database,
// so overlapping requests never lose each other's change, and a write that
// fails leaves none of the request's records changed. Each call blocks:
// run it on the blocking pool.

#include <optional>
#include <string>

#include "corvanta/protocol/envelope.h"

namespace corvanta::database {
class StateDatabase;
}
namespace corvanta::protocol {
struct MeetingCreateData;
}

namespace corvanta::daemon::meetings {

// Who may change a meeting: a meeting with a non-empty created_by only the
// account of that id. The daemon knows no signed-in account id yet, so it
// passes none: its own meetings carry created_by "" and stay open to every
// client, and a meeting created under an account is refused.
using AccountId = std::optional<std::string>;

// MeetingCreated with the new "meeting-{uuid}" id, the record and the
// project's index written together.
protocol::WsResponse create_meeting(database::StateDatabase& db, const protocol::MeetingCreateData& request,
                                    const AccountId& account);
// MeetingJoined with a fresh "mtk-{uuid}" token: "host" for an id that was
// never created (nothing written), else "participant", the meeting made
// "active" again when it holds a record.
protocol::WsResponse join_meeting(database::StateDatabase& db, const std::string& meeting_id);
// MeetingEnded; the meeting becomes "ended" with ended_at.
protocol::WsResponse end_meeting(database::StateDatabase& db, const std::string& meeting_id, const AccountId& account);
// MeetingRecordingStarted with a new "rec-{uuid}" recording.
protocol::WsResponse start_recording(database::StateDatabase& db, const std::string& meeting_id,
                                     const AccountId& account);
// MeetingRecordingStopped. A recording that is not the meeting's own (or
// does not exist) counts as missing: started_at "", 0 s, nothing written
// for it.
protocol::WsResponse stop_recording(database::StateDatabase& db, const std::string& meeting_id,
                                    const std::string& recording_id, const AccountId& account);
// MeetingListResult: the project's meetings in index order, whole, only
// those whose status is `status` when given ("unknown" for a record
// without a string status).
protocol::WsResponse list_meetings(database::StateDatabase& db, const std::string& project_id,
                                   const std::optional<std::string>& status);

}  // namespace corvanta::daemon::meetings
