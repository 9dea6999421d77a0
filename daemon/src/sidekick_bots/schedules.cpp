/*
 * Keeps the cron scheduler's jobs in step with the stored bot definitions. At start
 * register_bot_schedules feeds stored bots through follow_bot_schedule, the same path a single
 * changed definition takes. Without a scheduler the functions do nothing.
 */
#include "sidekick_bots/schedules.h"

#include <stdexcept>

#include "corvanta/persistence/bot_store.h"
#include "cron_scheduler/cron_scheduler.h"
#include "sidekick_bots/store_access.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::sidekick_bots {

void follow_bot_schedule(DaemonState& state, const bots::BotConfig& config) {
  if (!state.cron_scheduler) return;
  auto& scheduler = *state.cron_scheduler;
  if (!config.schedule || config.schedule->cron.empty()) {
    scheduler.remove_job(config.id);
    return;
  }
  const auto held = scheduler.job(config.id);
  if (held && held->cron_expr == config.schedule->cron && held->bot_name == config.name) return;
  cron_scheduler::CronJob job;
  job.bot_id = config.id;
  job.bot_name = config.name;
  job.cron_expr = config.schedule->cron;
  // A new job starts enabled; a replaced one keeps its switch, so editing the cron text does not
  // turn a disabled job back on.
  job.enabled = held ? held->enabled : true;
  try {
    scheduler.add_job(std::move(job));
  } catch (const std::invalid_argument& e) {
    // A job with the earlier expression may still be held; without this it would go on running a
    // schedule the bot no longer has.
    scheduler.remove_job(config.id);
    store::logger().warn("Bot {} has no cron job: its schedule does not read: {}", config.id, e.what());
  }
}

void forget_bot_schedule(DaemonState& state, std::string_view bot_id) {
  if (state.cron_scheduler) state.cron_scheduler->remove_job(bot_id);
}

std::size_t register_bot_schedules(DaemonState& state) {
  if (!state.cron_scheduler || !state.orchestration_db) return 0;
  std::vector<bots::BotConfig> all;
  try {
    all = persistence::list_all_bots(*state.orchestration_db);
  } catch (const persistence::OrchError& e) {
    store::logger().warn("The bots' cron jobs could not be registered: {}", e.text());
    return 0;
  }
  std::size_t count = 0;
  for (const auto& config : all) {
    if (!config.schedule || config.schedule->cron.empty()) continue;
    follow_bot_schedule(state, config);
    // Asks the scheduler, because a refused expression is only logged: three schedules with one
    // unreadable count as 2.
    if (state.cron_scheduler->job(config.id)) ++count;
  }
  return count;
}

}  // namespace corvanta::daemon::sidekick_bots
