// The terminal and debugger messages: sizes, lines, ids and exit codes at
// and past their widths, optional members absent or null (and written as
// null), the lists of optional conditions, and nested records as arrays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/terminals.h"

#include "message_frames.h"

namespace corvanta::protocol {
namespace {

using namespace test;

// Runs terminal and debugger messages through a reading table and a writing table that concentrate
// on the edges of number ranges and on values that may be missing. Each reading row holds the
// envelope type, the kind, the data and the outcome, and expect_reading takes the whole table.
// Many number rows come in pairs, the last value that fits next to the first that does not. The
// writing rows then show what the same kinds of record look like after being read, with absent
// values filled in and arrays turned into objects.
TEST(TerminalMessages, ReadingTable) {
  // Widths differ by field. cols reads 65535 and refuses 65536 and -1; exit_code refuses
  // 2147483648, one above the largest signed 32-bit value, but reads -1; lines reads 4294967295
  // and refuses the next number. frame_id takes the full unsigned 64-bit range, and a stack
  // frame's id may pass 32 bits too. The error texts for numbers stop before the "expected" part
  // here. The debugpy row uses the raw string delimiter j because its name ends in a bracket
  // followed by a quote, which would otherwise close the literal.
  const ReadingCase cases[] = {
      {"Request", "ResizePty", R"({"terminal_id":"t","cols":65535,"rows":0})", "read"},
      {"Request", "ResizePty", R"({"terminal_id":"t","cols":65536,"rows":0})", "invalid value: integer `65536`"},
      {"Request", "ResizePty", R"({"terminal_id":"t","cols":-1,"rows":0})", "invalid value: integer `-1`"},
      {"Request", "ResizePty", R"({"terminal_id":"t","cols":80.0,"rows":0})", "invalid type: floating point `80.0`"},
      {"Request", "ResizePty", R"({"terminal_id":"t","cols":80})", "missing field `rows`"},
      {"Request", "PtyInput", R"({"terminal_id":"t","data":"","extra":[1]})", "read"},
      {"Request", "PtyInput", R"({"terminal_id":"t","terminal_id":"u","data":""})", "duplicate field `terminal_id`"},
      {"Request", "PtyInput", R"(["t",""])", "invalid type: sequence, expected struct variant WsRequest::PtyInput"},
      {"Request", "CreatePtySession", R"({"terminal_id":"t","shell":"/bin/sh","cwd":"","cols":80,"rows":24})", "read"},
      {"Request", "ClosePtySession", R"({})", "missing field `terminal_id`"},
      {"Event", "PtyExited", R"({"terminal_id":"t","exit_code":-1})", "read"},
      {"Event", "PtyExited", R"({"terminal_id":"t","exit_code":2147483648})", "invalid value: integer `2147483648`"},
      {"Event", "PtyExited", R"({"terminal_id":"t"})", "missing field `exit_code`"},
      {"Request", "StartDebugger",
       R"({"project_id":"p","session_id":"s","adapter_type":"a","program":"x","args":[],"cwd":""})",
       "missing field `stop_on_entry`"},
      {"Request", "StartDebugger",
       R"({"project_id":"p","session_id":"s","adapter_type":"a","program":"x","args":null,"cwd":"","stop_on_entry":true})",
       "invalid type: null, expected a sequence"},
      {"Request", "StartDebugger",
       R"({"project_id":"p","session_id":"s","adapter_type":"a","program":"x","args":[],"cwd":"","stop_on_entry":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"Request", "SetDebugBreakpoints",
       R"({"project_id":"p","session_id":"s","source_path":"a","lines":[4294967295],"conditions":[null,"x"]})", "read"},
      {"Request", "SetDebugBreakpoints",
       R"({"project_id":"p","session_id":"s","source_path":"a","lines":[4294967296],"conditions":[]})",
       "invalid value: integer `4294967296`"},
      {"Request", "SetDebugBreakpoints",
       R"({"project_id":"p","session_id":"s","source_path":"a","lines":[12.0],"conditions":[]})",
       "invalid type: floating point `12.0`"},
      {"Request", "SetDebugBreakpoints", R"({"project_id":"p","session_id":"s","source_path":"a","lines":[]})",
       "missing field `conditions`"},
      {"Request", "DapEvaluate",
       R"({"project_id":"p","session_id":"s","expression":"x","frame_id":18446744073709551615})", "read"},
      {"Request", "DapEvaluate", R"({"project_id":"p","session_id":"s","expression":"x","frame_id":-1})",
       "invalid value: integer `-1`"},
      {"Request", "GetDebugVariables", R"({"project_id":"p","session_id":"s"})", "missing field `frame_id`"},
      {"Request", "GetDebugAdapters", R"({})", "missing field `project_id`"},
      {"Event", "DebuggerStopped", R"({"project_id":"p","session_id":"s","reason":"r","hit_breakpoint_ids":null})",
       "invalid type: null, expected a sequence"},
      {"Event", "DebuggerStopped", R"({"project_id":"p","session_id":"s","reason":"r","hit_breakpoint_ids":[]})", "read"},
      {"Event", "BreakpointVerified",
       R"({"project_id":"p","session_id":"s","id":1,"verified":true,"source_path":null,"line":1})",
       "invalid type: unit value, expected a string"},
      {"Event", "DebuggerCallStack", R"({"project_id":"p","session_id":"s","frames":[[4294967296,"main",null,1,2]]})",
       "read"},
      {"Event", "DebuggerCallStack", R"({"project_id":"p","session_id":"s","frames":[[1,"main",null,1]]})",
       "invalid length 4, expected struct StackFrame with 5 elements"},
      {"Event", "DebuggerCallStack",
       R"({"project_id":"p","session_id":"s","frames":[{"id":1,"name":"main","line":1}]})", "missing field `column`"},
      {"Response", "DebugAdapters", R"j({"adapters":[["debugpy","debugpy (Python)",false,null]]})j", "read"},
      {"Response", "DebugAdapters", R"({"adapters":[]})", "read"},
  };
  // Several rows guard differences that are easy to lose. lines and conditions are not matched by
  // length on reading: one line with two conditions reads. frame_id may be left out of DapEvaluate
  // but not out of GetDebugVariables. A null source_path is accepted in a stack frame and refused
  // in BreakpointVerified. A list may be empty, but null does not stand in for it, as the args and
  // hit_breakpoint_ids rows show.
  expect_reading(cases);
}

TEST(TerminalMessages, WritingTable) {
  // exit_code is written as null when a DebuggerExited event lacks it, whereas PtyExited cannot be
  // read without one. A null inside conditions keeps its place, so ["c",null] still has two
  // entries and the second line still lines up with its missing condition. The frame and adapter
  // rows go in as arrays and come out as objects with named keys, for example the frame's last two
  // values, 1 and 2, as line and column.
  const WritingCase cases[] = {
      {"Request", "DapEvaluate", R"({"session_id":"s","project_id":"p","expression":"x"})",
       R"({"project_id":"p","session_id":"s","expression":"x","frame_id":null})"},
      {"Request", "SetDebugBreakpoints",
       R"({"project_id":"p","session_id":"s","source_path":"a","lines":[1,2],"conditions":["c",null]})",
       R"({"project_id":"p","session_id":"s","source_path":"a","lines":[1,2],"conditions":["c",null]})"},
      {"Event", "DebuggerExited", R"({"project_id":"p","session_id":"s"})",
       R"({"project_id":"p","session_id":"s","exit_code":null})"},
      {"Event", "DebuggerStopped", R"({"project_id":"p","session_id":"s","reason":"r","hit_breakpoint_ids":[]})",
       R"({"project_id":"p","session_id":"s","reason":"r","source_path":null,"line":null,"hit_breakpoint_ids":[]})"},
      {"Event", "DebuggerCallStack", R"({"project_id":"p","session_id":"s","frames":[[4294967296,"main",null,1,2]]})",
       R"({"project_id":"p","session_id":"s","frames":[{"id":4294967296,"name":"main","source_path":null,"line":1,"column":2}]})"},
      {"Response", "DebugAdapters", R"j({"adapters":[["codelldb","CodeLLDB (Rust/C/C++)",false,null]]})j",
       R"j({"adapters":[{"id":"codelldb","name":"CodeLLDB (Rust/C/C++)","available":false,"path":null}]})j"},
      {"Event", "PtyExited", R"({"exit_code":-1,"terminal_id":"t"})", R"({"terminal_id":"t","exit_code":-1})"},
  };
  // Input order does not carry over to the output: the PtyExited row gives exit_code first and
  // expects terminal_id first, and DapEvaluate puts project_id back in front of session_id.
  expect_writing(cases);
}

}  // namespace
}  // namespace corvanta::protocol
