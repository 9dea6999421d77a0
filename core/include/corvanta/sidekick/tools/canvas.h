#pragma once
// The canvas tools' side of the user's canvas: the widget kinds a bot may
// add, and the one way an action reaches the session's canvas channel.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <string_view>

#include "corvanta/sidekick/tools/tools.h"

namespace corvanta::sidekick::tools::canvas {

struct WidgetType {
  std::string_view type;
  std::string_view description;
  std::string_view commands;  // ", "-separated; empty for none
};

extern const std::array<WidgetType, 31> WIDGET_TYPES;

// Queues `action` on the context's canvas channel, waiting while it is
// full. Throws ToolError when the context has no channel or its receiver
// is gone; the action is dropped then.
boost::asio::awaitable<void> send_canvas_action(const ToolContext& ctx, CanvasAction action);

}  // namespace corvanta::sidekick::tools::canvas
