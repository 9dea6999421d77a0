/*
 * Carries canvas actions from a bot session's queue to the event bus. A coroutine takes one action
 * at a time, has it translated by a function without side effects, and publishes the result before
 * it takes the next, which keeps the events in queue order.
 */
#include "sidekick_bots/canvas.h"

#include "corvanta/log/log.h"
#include "corvanta/protocol/bots.h"
#include "corvanta/protocol/variants.h"
#include "events/event_bus.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::sidekick_bots {

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::handlers::sidekick"); }

std::string text_member(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

std::string action_name(const json::Value& v) { return v.is_object() ? text_member(v, "action") : std::string(); }

}  // namespace

std::optional<protocol::WsEvent> canvas_event(const std::string& bot_id, const json::Value& action) {
  using protocol::EventKind;
  const std::string name = action_name(action);
  if (name == "add_widget") {
    return protocol::WsEvent{
        {EventKind::CanvasAddWidget,
         protocol::CanvasAddWidgetData{bot_id, text_member(action, "widget_type"), text_member(action, "title")}}};
  }
  // Both actions carry the same payload, a bot id and a widget id, so only the event kind tells
  // them apart.
  if (name == "focus_widget" || name == "remove_widget") {
    return protocol::WsEvent{{name == "focus_widget" ? EventKind::CanvasFocusWidget : EventKind::CanvasRemoveWidget,
                              protocol::BotIdWidgetIdData{bot_id, text_member(action, "widget_id")}}};
  }
  if (name == "run_widget_command") {
    // The name is non-empty only for an object, so the action is known to be one when its members
    // are searched here.
    const json::Value* params = action.find("params");
    return protocol::WsEvent{
        {EventKind::CanvasRunWidgetCommand,
         protocol::CanvasRunWidgetCommandData{bot_id, text_member(action, "widget_id"), text_member(action, "command"),
                                              params != nullptr ? std::optional<json::Value>(*params) : std::nullopt}}};
  }
  return std::nullopt;
}

// The strings and handles are taken by value so that the coroutine's frame owns them across each
// suspension; references could dangle once the caller has returned.
boost::asio::awaitable<void> forward_canvas_actions(std::string bot_id, runtime::QueueReceiver<json::Value> actions,
                                                    std::shared_ptr<DaemonState> state) {
  for (;;) {
    auto next = actions.recv();
    std::optional<json::Value> action = co_await std::move(next);
    if (!action) break;
    if (auto event = canvas_event(bot_id, *action)) {
      // With no event bus the action is consumed and dropped without a log line, so the queue
      // still drains.
      if (state->event_bus) state->event_bus->publish(std::move(*event));
    } else {
      lg().warn("Sidekick bot {}: unknown canvas action '{}'", bot_id, action_name(*action));
    }
  }
}

}  // namespace corvanta::daemon::sidekick_bots
