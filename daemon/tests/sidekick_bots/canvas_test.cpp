// The canvas relay's reading of the canvas tools' actions.

#include "sidekick_bots/canvas.h"

#include <gtest/gtest.h>

#include "corvanta/json/parse.h"
#include "corvanta/protocol/bots.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/variants.h"

namespace corvanta::daemon::sidekick_bots {
namespace {

// The event as a client receives its data, or "none".
std::string relayed(const std::string& action_json) {
  auto value = json::parse(action_json);
  // EXPECT, since gtest's ASSERT macros need a function that returns void.
  EXPECT_TRUE(value.ok()) << action_json;
  // The bot id is an argument of its own, which is how an action naming another bot can still come
  // out as "b1".
  auto event = canvas_event("b1", value.value());
  if (!event) return "none";
  // The variant name goes in front of the JSON, so a case checks the event's kind as well as what
  // is written for it.
  std::string out(protocol::event_variant_name(event->kind));
  out += " ";
  protocol::write_ws_event(out, *event);
  return out;
}

TEST(CanvasRelay, EachActionBecomesItsEventAndAnythingElseNothing) {
  struct Case {
    const char* action;
    const char* event;
  };
  // A command without params is sent with "params":null, and an object is passed on with its keys
  // in sorted order: {"z":2,"a":[1]} leaves as {"a":[1],"z":2}. Action names match by exact case,
  // so "Add_Widget" gives nothing, and neither does an unknown action, an object without one, or a
  // bare JSON string.
  const Case cases[] = {
      {R"({"action":"add_widget","widget_type":"chart","title":"Sales"})",
       R"(CanvasAddWidget {"type":"Event","kind":"CanvasAddWidget","data":{"bot_id":"b1","widget_type":"chart","title":"Sales"}})"},
      // missing or non-text members read as ""; the bot is the relay's, not the action's
      {R"({"action":"add_widget","widget_type":"chart","bot_id":"other"})",
       R"(CanvasAddWidget {"type":"Event","kind":"CanvasAddWidget","data":{"bot_id":"b1","widget_type":"chart","title":""}})"},
      {R"({"action":"focus_widget","widget_id":7})",
       R"(CanvasFocusWidget {"type":"Event","kind":"CanvasFocusWidget","data":{"bot_id":"b1","widget_id":""}})"},
      {R"({"action":"remove_widget","widget_id":"w1"})",
       R"(CanvasRemoveWidget {"type":"Event","kind":"CanvasRemoveWidget","data":{"bot_id":"b1","widget_id":"w1"}})"},
      {R"({"action":"run_widget_command","widget_id":"w1","command":"refresh"})",
       R"(CanvasRunWidgetCommand {"type":"Event","kind":"CanvasRunWidgetCommand","data":{"bot_id":"b1","widget_id":"w1","command":"refresh","params":null}})"},
      {R"({"action":"run_widget_command","widget_id":"w1","command":"zoom","params":{"z":2,"a":[1]}})",
       R"(CanvasRunWidgetCommand {"type":"Event","kind":"CanvasRunWidgetCommand","data":{"bot_id":"b1","widget_id":"w1","command":"zoom","params":{"a":[1],"z":2}}})"},
      {R"({"action":"Add_Widget","widget_type":"chart"})", "none"},
      {R"({"action":"scroll_to"})", "none"},
      {R"({"widget_type":"chart"})", "none"},
      {R"("add_widget")", "none"},
  };
  for (const auto& c : cases) {
    // Names the action in a failure, as the loop gives each case the same source line.
    SCOPED_TRACE(c.action);
    EXPECT_EQ(relayed(c.action), c.event);
  }
}

}  // namespace
}  // namespace corvanta::daemon::sidekick_bots
