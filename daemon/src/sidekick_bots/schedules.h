#pragma once
// A bot's schedule as the cron scheduler's job: a bot whose definition has
// a schedule with a cron expression has a job under its id, named after the
// bot; one without (or deleted) has none. The scheduler works in UTC, so
// the schedule's time zone takes no part. Internal to the bot handlers and
// the daemon's start.

#include <string_view>

#include "corvanta/bots/bot_config.h"

namespace corvanta::daemon {
struct DaemonState;
}

namespace corvanta::daemon::sidekick_bots {

// Adds, replaces or removes the bot's job after its definition was written.
// A job whose expression and name are unchanged is kept as it is (its
// enabled switch and last run); a changed one keeps its enabled switch. An
// expression the scheduler cannot read leaves the bot without a job and is
// logged.
void follow_bot_schedule(DaemonState& state, const bots::BotConfig& config);

// The bot's job goes with the bot.
void forget_bot_schedule(DaemonState& state, std::string_view bot_id);

// The jobs of every stored bot with a schedule, at the daemon's start.
// Returns how many were registered; a store that cannot be read is logged.
std::size_t register_bot_schedules(DaemonState& state);

}  // namespace corvanta::daemon::sidekick_bots
