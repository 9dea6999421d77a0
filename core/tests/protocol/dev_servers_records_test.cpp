// The dev-server messages: ports and pids at and past their widths, optional
// members absent or null, nested records as arrays, and the bytes written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvanta/protocol/dev_servers.h"
#include "corvanta/protocol/envelope.h"

#include "message_frames.h"

namespace corvanta::protocol {
namespace {

using namespace test;

TEST(DevServerMessages, ReadingTable) {
  const ReadingCase cases[] = {
      // a port a client names: 0 is no port, refused as 65536 is
      {"Request", "ChangeServerPort", R"({"project_id":"p","name":"n","new_port":0})",
       "invalid value: integer `0`, expected a port from 1 to 65535"},
      {"Request", "StartNamedDevServer", R"({"project_id":"p","name":"n","command":"c","port":0})",
       "invalid value: integer `0`, expected a port from 1 to 65535"},
      {"Request", "StartDevServer", R"({"project_id":"p","port":0})",
       "invalid value: integer `0`, expected a port from 1 to 65535"},
      {"Request", "StartDevServer", R"({"project_id":"p","port":1})", "read"},
      {"Request", "ChangeServerPort", R"({"project_id":"p","name":"n","new_port":65535})", "read"},
      {"Request", "ChangeServerPort", R"({"project_id":"p","name":"n","new_port":65536})",
       "invalid value: integer `65536`, expected a port from 1 to 65535"},
      {"Request", "ChangeServerPort", R"({"project_id":"p","name":"n","new_port":-1})", "invalid value: integer `-1`"},
      {"Request", "ChangeServerPort", R"({"project_id":"p","name":"n","new_port":3000.5})",
       "invalid type: floating point `3000.5`"},
      {"Request", "ChangeServerPort", R"({"project_id":"p","name":"n","new_port":"3000"})",
       "invalid type: string \"3000\""},
      {"Request", "ChangeServerPort", R"({"project_id":"p","name":"n","new_port":null})",
       "invalid type: unit value, expected a port from 1 to 65535"},
      {"Request", "StartNamedDevServer", R"({"project_id":"p","name":"n","command":null})",
       "invalid type: unit value, expected a string"},
      {"Request", "StartNamedDevServer", R"({"project_id":"p","name":"n","command":"c"})", "read"},
      {"Request", "StopNamedDevServer", R"(["p","n"])",
       "invalid type: sequence, expected struct variant WsRequest::StopNamedDevServer"},
      {"Request", "StopDevServer", R"({"project_id":"p","name":"x"})", "read"},
      {"Request", "StopDevServer", R"({"project_id":"p","project_id":"q"})", "duplicate field `project_id`"},
      {"Response", "MachineServerList", R"({"ports":[[5173,4294967295,"node","*:5173"]]})", "read"},
      {"Response", "MachineServerList", R"({"ports":[[5173,4294967296,"node","*:5173"]]})",
       "invalid value: integer `4294967296`"},
      {"Response", "ProjectScripts", R"({"scripts":[["dev","npm run dev","npm"]]})", "read"},
      {"Response", "ProjectScripts", R"({"scripts":[["dev","npm run dev"]]})",
       "invalid length 2, expected struct ScriptEntry with 3 elements"},
      {"Response", "ProjectScripts", R"({"scripts":[["dev","npm run dev","npm","x"]]})",
       "invalid length 4, expected 3 elements in sequence"},
      {"Response", "ProjectScripts", R"({})", "missing field `scripts`"},
      {"Response", "ServerPortChanged", R"({"name":"n","new_port":1,"new_url":"u","written_to_file":"true"})",
       "invalid type: string \"true\""},
      {"Event", "DevServerStarted", R"({"project_id":"p","url":"u","port":1,"actual_port":null,"actual_url":null})",
       "read"},
  };
  expect_reading(cases);
}

TEST(DevServerMessages, WritingTable) {
  const WritingCase cases[] = {
      {"Request", "StartDevServer", R"({"project_id":"p"})", R"({"project_id":"p","command":null,"port":null})"},
      {"Request", "StartDevServer", R"({"port":null,"project_id":"p","command":null})",
       R"({"project_id":"p","command":null,"port":null})"},
      {"Event", "DevServerStarted", R"({"project_id":"p","url":"u","port":1})",
       R"({"project_id":"p","url":"u","port":1})"},
      {"Response", "DevServerStatus", R"({"project_id":"p","status":"stopped"})",
       R"({"project_id":"p","status":"stopped","url":null})"},
      {"Response", "AllServerList",
       R"({"servers":[["default","npm run dev",5173,"http://localhost:5173","running","p1",null]]})",
       R"({"servers":[{"name":"default","command":"npm run dev","port":5173,"url":"http://localhost:5173","status":"running","project_id":"p1","error":null}]})"},
      {"Response", "MachineServerList", R"({"ports":[]})", R"({"ports":[]})"},
  };
  expect_writing(cases);
}

}  // namespace
}  // namespace corvanta::protocol
