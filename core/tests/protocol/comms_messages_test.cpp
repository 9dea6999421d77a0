// The comms, cloud-sync, remote-MCP and gateway-usage messages: what reads,
// what fails with which text, and the data their writers produce.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvanta/protocol/comms.h"
#include "corvanta/protocol/envelope.h"

#include "message_frames.h"

namespace corvanta::protocol {
namespace {

using namespace test;

TEST(CommsMessages, ReadingTable) {
  const ReadingCase cases[] = {
      // the first absent field in field order is named, after the whole object
      {"Request", "CommsCreateChannel", R"({"project_id":"p"})", "missing field `name`"},
      {"Request", "CommsTyping", R"({"channel_id":"c"})", "missing field `is_typing`"},
      {"Request", "CommsTyping", R"({"channel_id":"c","is_typing":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"Request", "CommsVoicePublish", R"({"cf_session_id":"s","tracks":[]})", "missing field `offer`"},
      {"Request", "CommsVoicePublish", R"({"cf_session_id":"s","offer":null,"tracks":[]})", "read"},
      {"Request", "CommsSearch", R"({"project_id":"p","query":"q","project_id":"p"})", "duplicate field `project_id`"},
      {"Request", "CommsSendMessage", R"({"channel_id":"c","content":"x","attachments":[1]})",
       "invalid type: integer `1`, expected a string"},
      {"Request", "CommsConfigureWebhook", R"({"channel_id":"c","name":"n","source_type":"s","config":{}})",
       "invalid type: map, expected a string"},
      {"Request", "CommsGetHistory", R"({"channel_id":"c","limit":4294967295})", "read"},
      {"Request", "CommsGetHistory", R"({"channel_id":"c","limit":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"Request", "CommsGetHistory", R"({"channel_id":"c","limit":-1})", "invalid value: integer `-1`, expected u32"},
      {"Request", "CommsGetHistory", R"({"channel_id":"c","limit":20.5})",
       "invalid type: floating point `20.5`, expected u32"},
      {"Request", "CommsGetHistory", R"({"channel_id":"c","limit":"20"})", "invalid type: string \"20\", expected u32"},
      {"Request", "CommsListChannels", R"(["p"])",
       "invalid type: sequence, expected struct variant WsRequest::CommsListChannels"},
      {"Request", "CommsMarkRead", "null", "invalid type: null, expected struct variant WsRequest::CommsMarkRead"},
      {"Request", "EnableSync", "{}", "missing field `passphrase`"},
      {"Request", "ResolveSyncConflict", R"({"conflict_id":"c"})", "missing field `resolution`"},
      {"Request", "ConnectRemoteMcp", R"({"name":"n","url":"u","transport":"sse","auth_type":null})", "read"},
      {"Request", "GetGatewayUsage", "{}", "missing field `time_range`"},
      {"Response", "CommsHistory", R"({"messages":[]})", "missing field `has_more`"},
      {"Response", "CommsVoiceSessionConfig", R"({"session_id":"s","sdp":"v"})", "missing field `turn_credentials`"},
      {"Response", "SyncStatus", R"({"enabled":true,"device_count":2.0})",
       "invalid type: floating point `2.0`, expected u32"},
      {"Response", "SyncConflicts", R"({"conflicts":[["i","t","id","l","r","c"]]})", "read"},
      {"Response", "SyncConflicts", R"({"conflicts":[["i","t","id","l","r"]]})",
       "invalid length 5, expected struct SyncConflict with 6 elements"},
      {"Response", "RemoteMcpServers", R"({"servers":[["i","n","u","t",null,"none",true,0,"connected",null]]})", "read"},
      {"Response", "RemoteMcpServers", R"({"servers":[{"id":"i"}]})", "missing field `name`"},
      {"Response", "RemoteMcpConnected", R"({"server_id":"s","name":"n","tool_count":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"Event", "CommsUnreadUpdate", R"({"channel_id":"c","count":4294967296,"has_mentions":false})",
       "invalid value: integer `4294967296`, expected u32"},
      {"Event", "CommsPresenceUpdate", R"({"user_id":"u","user_id":"v","status":"s"})", "duplicate field `user_id`"},
      {"Event", "CommsReaction", "{}", "missing field `channel_id`"},
      {"Event", "CommsVoiceParticipantLeft", R"(["c","u"])",
       "invalid type: sequence, expected struct variant WsEvent::CommsVoiceParticipantLeft"},
      {"Event", "SyncCompleted", R"({"items_synced":1,"conflicts":[]})", "invalid type: sequence, expected u32"},
  };
  expect_reading(cases);
}

TEST(CommsMessages, WritingTable) {
  const WritingCase cases[] = {
      {"Request", "CommsListChannels", R"({"project_id":"p","extra":1})", R"({"project_id":"p","clerk_jwt":null})"},
      {"Request", "CommsSendMessage", R"({"content":"x","channel_id":"c","attachments":[],"clerk_jwt":""})",
       R"({"channel_id":"c","content":"x","reply_to":null,"attachments":[],"clerk_jwt":""})"},
      {"Request", "CommsVoicePublishScreen",
       R"({"cf_session_id":"s","offer":{"z":1,"a":2,"a":3},"tracks":[{"y":0,"b":0}]})",
       R"({"cf_session_id":"s","offer":{"a":3,"z":1},"tracks":[{"b":0,"y":0}],"clerk_jwt":null})"},
      {"Response", "CommsData", R"({"data":{"b":1,"a":null}})", R"({"data":{"a":null,"b":1}})"},
      {"Response", "CommsVoicePublishResult", "{}", R"({"session_description":null})"},
      {"Response", "SyncStatus",
       R"({"enabled":false,"device_id":"d","device_count":3,"pending_changes":0,"sync_state":"idle"})",
       R"({"enabled":false,"last_synced":null,"device_id":"d","device_count":3,"pending_changes":0,"sync_state":"idle"})"},
      {"Response", "RemoteMcpServers", R"({"servers":[["i","n","u","t",null,"none",true,0,"connected",null]]})",
       R"({"servers":[{"id":"i","name":"n","url":"u","transport":"t","service":null,"auth_type":"none","authenticated":true,"tool_count":0,"status":"connected","last_error":null}]})"},
      {"Event", "SyncProgress", R"({"phase":"p","progress":50,"message":"m"})",
       R"({"phase":"p","progress":50.0,"message":"m"})"},
      {"Event", "CommsChannelUpdated", R"({"channel":{"b":1,"a":2}})", R"({"channel":{"a":2,"b":1}})"},
  };
  expect_writing(cases);
}

}  // namespace
}  // namespace corvanta::protocol
