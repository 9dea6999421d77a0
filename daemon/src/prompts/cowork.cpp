/*
 * Keeps two kinds of JSON text in the state database: one object with a pairing for each session,
 * and a separate list of outputs per session. Both changing handlers work alike: inside the update
 * callback they decode the stored text, replace or append one entry and return the new text, or
 * note a refusal and return nothing. The refusal is looked at after the transaction ends, and an
 * exception is answered as a failed save. Reading outputs goes through a loader that gives an
 * empty list on any failure.
 */
#include "prompts/cowork.h"

#include <algorithm>

#include "corvanta/crypto/crypto.h"
#include "corvanta/database/state_database.h"
#include "corvanta/json/write.h"
#include "prompts/clock_texts.h"
#include "prompts/settings_values.h"

namespace corvanta::daemon::prompts {

namespace {

using protocol::CoworkOutput;
using protocol::ResponseKind;
using protocol::WsResponse;

bool read_outputs(const std::optional<std::string>& stored, std::vector<CoworkOutput>& out, std::string& err) {
  return read_record_list<CoworkOutput>(stored, protocol::read_cowork_output_data, out, err);
}

}  // namespace

std::string cowork_outputs_key(const std::string& session_id) { return "cowork_outputs:" + session_id; }

// Only a missing id falls back to the project: an empty string counts as given and is returned as
// it is.
std::string effective_cowork_session(const std::optional<std::string>& session_id, const std::string& project_id) {
  return session_id ? *session_id : "cowork-" + project_id;
}

WsResponse handle_start_cowork(database::StateDatabase& db, const std::string& session_id,
                               const std::string& peer_model) {
  // Made once, outside the callback, so the id stored in the pairing is the same one the answer
  // reports.
  const std::string peer_session_id = "cowork-" + crypto::new_uuid();
  json::Object pairing;
  pairing.push_back({"peer_model", json::Value(peer_model)});
  pairing.push_back({"peer_session_id", json::Value(peer_session_id)});
  pairing.push_back({"started_at", json::Value(plus_zero_now())});
  std::optional<WsResponse> refused;
  try {
    db.update_setting(kCoworkPairingsKey, [&](const std::optional<std::string>& stored) -> std::optional<std::string> {
      // A missing setting starts as an empty object, so the first pairing takes the same path as
      // later ones. The text is edited as a JSON tree rather than as typed records, which lets
      // members unknown to this code survive.
      json::Value map{json::Object{}};
      if (stored) {
        auto doc = json::parse(*stored);
        if (!doc) {
          refused = unreadable_setting(kCoworkPairingsKey, doc.error().to_string());
          return std::nullopt;
        }
        if (!doc.value().is_object()) {
          refused = unreadable_setting(kCoworkPairingsKey, json::fields::invalid_type(doc.value(), "a map"));
          return std::nullopt;
        }
        map = std::move(doc).value();
      }
      // the other sessions' values go back exactly as they were read
      json::Object& members = map.as_object();
      auto first =
          std::find_if(members.begin(), members.end(), [&](const json::Member& m) { return m.name == session_id; });
      // JSON allows a name to appear twice, so the object is kept as a list of members and
      // searched by hand. The pairing is moved in exactly one of the two branches.
      if (first == members.end()) {
        members.push_back({session_id, json::Value(std::move(pairing))});
      } else {
        first->value = json::Value(std::move(pairing));
        // The search for repeats starts just after the replaced member. For members s1, s2, s1 and
        // session s1, `at` is 0, the last s1 is removed and s1, s2 remain in their order.
        const auto at = first - members.begin();
        members.erase(std::remove_if(members.begin() + at + 1, members.end(),
                                     [&](const json::Member& m) { return m.name == session_id; }),
                      members.end());
      }
      return json::to_string(map);
    });
  } catch (const std::exception& e) {
    return failed_save(kCoworkPairingsKey, e.what());
  }
  // Checked only after the transaction has returned; until then the answer could still become a
  // failed save.
  if (refused) return std::move(*refused);
  return WsResponse{{ResponseKind::CoworkStarted, protocol::CoworkStartedData{session_id, peer_session_id}}};
}

std::vector<CoworkOutput> load_cowork_outputs(database::StateDatabase& db, const std::string& session_id) {
  std::vector<CoworkOutput> list;
  std::string why;
  try {
    // `why` and any exception are dropped: the caller gets an empty list whether the setting is
    // missing, does not decode or cannot be fetched.
    if (read_outputs(db.get_setting(cowork_outputs_key(session_id)), list, why)) return list;
  } catch (const std::exception&) {
  }
  return {};
}

WsResponse handle_get_cowork_outputs(database::StateDatabase& db, const std::string& session_id) {
  return WsResponse{
      {ResponseKind::CoworkOutputs, protocol::CoworkOutputsData{session_id, load_cowork_outputs(db, session_id)}}};
}

WsResponse handle_save_cowork_output(database::StateDatabase& db, const protocol::SaveCoworkOutputData& request) {
  const std::string key = cowork_outputs_key(request.session_id);
  std::optional<WsResponse> refused;
  try {
    db.update_setting(key, [&](const std::optional<std::string>& stored) -> std::optional<std::string> {
      std::vector<CoworkOutput> list;
      std::string why;
      if (!read_outputs(stored, list, why)) {
        refused = unreadable_setting(key, why);
        return std::nullopt;
      }
      auto it = std::find_if(list.begin(), list.end(), [&](const CoworkOutput& o) { return o.id == request.output_id; });
      // A known output changes only its decision; its texts and its time stay as stored. Repeating
      // a request therefore leaves one entry with the latest decision.
      if (it != list.end()) {
        it->accepted = request.accepted;
      } else {
        // The decision may arrive for an output never stored, so an entry with empty texts and the
        // current time is made to carry it. It goes last, keeping the order of arrival.
        list.push_back(
            CoworkOutput{request.output_id, request.session_id, "", "", "peer", request.accepted, plus_zero_now()});
      }
      return write_record_list(list, protocol::write_cowork_output_data_object);
    });
  } catch (const std::exception& e) {
    return failed_save(key, e.what());
  }
  if (refused) return std::move(*refused);
  return WsResponse{{ResponseKind::CoworkOutputSaved, protocol::OutputIdData{request.output_id}}};
}

}  // namespace corvanta::daemon::prompts
