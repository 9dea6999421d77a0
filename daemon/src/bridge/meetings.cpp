// Meetings: the six requests over the meetings module.

#include "bridge/handlers.h"
#include "corvanta/protocol/families.h"
#include "corvanta/protocol/meetings.h"
#include "meetings/meetings.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::bridge {
using protocol::RequestKind;

protocol::WsResponse handle_meetings(const protocol::WsRequest& request, DaemonState& state) {
  if (!state.state_db) return protocol::not_available_response(request.kind);
  database::StateDatabase& db = *state.state_db;
  // the daemon learns no signed-in account id: see meetings::AccountId
  const meetings::AccountId account = std::nullopt;
  switch (request.kind) {
    case RequestKind::MeetingCreate:
      return with<RequestKind::MeetingCreate>(request,
                                              [&](const auto& d) { return meetings::create_meeting(db, d, account); });
    case RequestKind::MeetingJoin:
      return with<RequestKind::MeetingJoin>(request,
                                            [&](const auto& d) { return meetings::join_meeting(db, d.meeting_id); });
    case RequestKind::MeetingEnd:
      return with<RequestKind::MeetingEnd>(
          request, [&](const auto& d) { return meetings::end_meeting(db, d.meeting_id, account); });
    case RequestKind::MeetingStartRecording:
      return with<RequestKind::MeetingStartRecording>(
          request, [&](const auto& d) { return meetings::start_recording(db, d.meeting_id, account); });
    case RequestKind::MeetingStopRecording:
      return with<RequestKind::MeetingStopRecording>(
          request, [&](const auto& d) { return meetings::stop_recording(db, d.meeting_id, d.recording_id, account); });
    case RequestKind::MeetingList:
      return with<RequestKind::MeetingList>(
          request, [&](const auto& d) { return meetings::list_meetings(db, d.project_id, d.status); });
    default: return protocol::not_available_response(request.kind);
  }
}

}  // namespace corvanta::daemon::bridge
