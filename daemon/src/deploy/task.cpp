// The deploy requests' handlers and the deployment task.

#include "deploy/task.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "corvanta/crypto/crypto.h"
#include "corvanta/log/log.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/runtime/clock.h"
#include "corvanta/runtime/until_cancelled.h"
#include "corvanta/text/utf8.h"
#include "events/event_bus.h"
#include "state/daemon_state.h"

namespace corvanta::daemon::deploy {

namespace {

namespace asio = boost::asio;
using protocol::EventKind;
using protocol::ResponseKind;
using protocol::WsEvent;
using protocol::WsResponse;

// Turns client requests about deployments into replies and runs each deployment as a coroutine.
// Starting a deploy records a queued job with the manager, spawns the coroutine and replies at
// once; what follows reaches clients as events. The coroutine hands blocking provider calls to the
// pool and races them against a cancellation token, and it changes the job only through the
// manager, which refuses once a user has cancelled. The other handlers look the job or its history
// up in that same manager, or cancel it there. The job has to be added before the coroutine
// starts, because the coroutine's reports go through that record.
spdlog::logger& lg() { return log::logger("corvanta_daemon::deploy"); }

WsResponse error(std::uint32_t code, std::string message) {
  return protocol::error_response(code, std::move(message), true);
}

WsEvent progress(const std::string& id, const std::string& platform, std::string stage, std::string message,
                 std::uint8_t pct) {
  return WsEvent{{EventKind::DeployProgress,
                  protocol::DeployProgressData{id, platform, std::move(stage), std::move(message), pct}}};
}

WsEvent failed(const std::string& id, const std::string& platform, std::string message) {
  return WsEvent{{EventKind::DeployFailed, protocol::DeployFailedData{id, platform, std::move(message)}}};
}

// The percentage follows the status, not elapsed time, so it can drop: 60 is sent after the
// upload, and a first poll that finds the platform building sends 40. Other statuses creep up with
// the poll index: poll 0 gives 50, poll 7 gives 57, poll 40 and later give 90. Capping the index
// before the addition keeps a huge one from wrapping round.
std::uint8_t progress_of(DeployStatus s, std::uint32_t poll) {
  switch (s) {
    case DeployStatus::Building: return 40;
    case DeployStatus::Deploying: return 70;
    case DeployStatus::Ready:
    case DeployStatus::Failed: return 100;
    default: return static_cast<std::uint8_t>(std::min<std::uint32_t>(50 + std::min<std::uint32_t>(poll, 40), 90));
  }
}

// Publishes through the job: the change and the event happen together under
// the manager's lock, and neither once a user cancelled the job.
class JobReporter {
 public:
  JobReporter(DeployTaskContext context, std::string id) : context_(std::move(context)), id_(std::move(id)) {}

  // Returns what update_job returns; false means the change was refused, and the caller must stop.
  // The change is applied before the event goes out. Without an event bus the record is still
  // updated.
  bool report(WsEvent event, const std::function<void(DeployJob&)>& change) {
    return context_.manager->update_job(id_, [&](DeployJob& job) {
      change(job);
      if (context_.events) context_.events->publish(std::move(event));
    });
  }
  bool cancelled_by_user() const { return context_.manager->cancelled_by_user(id_); }

 private:
  DeployTaskContext context_;
  std::string id_;
};

// The job joins the history; the file is written on the blocking pool.
asio::awaitable<void> finish(const DeployTaskContext& context, const std::string& id) {
  // a named job: g++ 12 destroys a capturing lambda temporary of a
  // co_await expression twice
  auto job = [manager = context.manager, id] { manager->finish_job(id); };
  // Awaited, so the caller goes on only after finish_job has run. The closure holds its own copies
  // of the manager pointer and the id.
  co_await runtime::spawn_blocking(std::move(job));
}

// What a provider call gave: its value, or its failure's message.
template <class T>
struct Outcome {
  // Empty when the call threw, and then error holds the message. This is a second level inside the
  // optional that call() yields, whose own emptiness means cancelled, so callers test the outer
  // one first.
  std::optional<T> value;
  std::string error;
};

// Runs a provider call on the blocking pool, raced against the token:
// nullopt when the token fired first. Not a coroutine itself, and called
// with named function objects: a temporary handed through a coroutine's
// parameters is destroyed twice by this compiler.
template <class F, class T = runtime::blocking_result_t<F>>
asio::awaitable<std::optional<Outcome<T>>> call(const F& fn, const runtime::CancellationToken& cancel) {
  // The closure copies fn, because on cancellation the coroutine moves on while the pool thread
  // may still be inside the call. Whatever fn needs must therefore be captured by value.
  return runtime::until_cancelled(runtime::spawn_blocking([fn]() -> Outcome<T> {
                                    try {
                                      return {fn(), {}};
                                    } catch (const std::exception& e) {
                                      return {std::nullopt, e.what()};
                                    }
                                  }),
                                  cancel);
}

}  // namespace

// The parameters are taken by value so that they live in the coroutine's frame: the handler that
// spawns it returns long before it ends.
asio::awaitable<void> run_deploy_job(std::unique_ptr<DeployProvider> owned, DeployConfig config, std::string deploy_id,
                                     std::string platform, DeployTaskContext context, runtime::CancellationToken cancel) {
  // Shared from here on, because each provider call captures the provider and a call left behind
  // by a cancel may outlast this coroutine.
  std::shared_ptr<DeployProvider> provider(std::move(owned));
  JobReporter job(context, deploy_id);
  const DeploySettings& settings = context.manager->settings();
  // The common way out for each early exit; it publishes nothing. It captures locals by reference,
  // so it must be awaited while this frame is alive, as each co_return co_await does.
  auto stop = [&]() -> asio::awaitable<void> {
    // a shutdown stops the task too; only a user's cancel ends the job
    if (job.cancelled_by_user()) co_await finish(context, deploy_id);
  };

  job.report(progress(deploy_id, platform, "building", "Starting deployment...", 10), [](DeployJob&) {});
  const auto start = std::chrono::steady_clock::now();

  // How the deploy ends: the job's last change and the event that tells it.
  WsEvent final_event;
  // Each outcome below fills in final_event and ending, and both are applied once at the bottom.
  std::function<void(DeployJob&)> ending;
  std::string why;
  // the stop reaches the request itself: a cancel ends an upload under way
  // instead of leaving it to run on a pool thread
  const auto deploy_call = [provider, config, stop = cancel.stop_token()] { return provider->deploy(config, stop); };
  // An empty deployed means the token fired first; a deployed without a value means the provider
  // threw.
  auto deployed = co_await call(deploy_call, cancel);
  if (!deployed) co_return co_await stop();
  if (!deployed->value) {
    why = deployed->error;
    lg().error("Deploy failed: {}", why);
    final_event = failed(deploy_id, platform, why);
    // Capturing why by reference works because it is declared outside the branches and is still
    // alive when ending runs. The endings in the other branch capture by value, since their locals
    // are gone by then.
    ending = [&](DeployJob& j) {
      j.status = DeployStatus::Failed;
      j.error = why;
      j.finished_at = std::chrono::system_clock::now();
    };
  } else {
    const DeployResult result = std::move(*deployed->value);
    // Starts from the status the upload returned, so if each poll fails, or poll_count is 0, that
    // status decides how the deploy ends.
    DeployStatus last = result.status;
    if (!job.report(progress(deploy_id, platform, "deploying", "Upload complete, deploying...", 60), [&](DeployJob& j) {
          j.platform_deploy_id = result.platform_deploy_id;
          j.url = result.url;
          j.status = result.status;
        }))
      co_return co_await stop();

    runtime::SystemClock clock;
    const std::string token = config.token;
    std::uint32_t polls = 0;
    const auto status_call = [provider, id = result.platform_deploy_id, token] {
      return provider->get_status(id, token);
    };
    // The wait comes before the question, so even a deploy that is already ready takes one
    // interval. Failed polls use up attempts too, which bounds the loop when the platform stops
    // answering.
    for (std::uint32_t i = 0; i < settings.poll_count; ++i) {
      if (!co_await runtime::until_cancelled(clock.sleep(settings.poll_interval), cancel)) co_return co_await stop();
      auto polled = co_await call(status_call, cancel);
      if (!polled) co_return co_await stop();
      ++polls;
      // A failed poll does not fail the deploy: last keeps the latest known status and the next
      // round asks again.
      if (!polled->value) {
        lg().warn("Failed to poll deploy status: {}", polled->error);
        continue;
      }
      const DeployStatus s = *polled->value;
      const std::string name(protocol::to_string(s));
      if (!job.report(progress(deploy_id, platform, name, "Status: " + name, progress_of(s, i)),
                      [&](DeployJob& j) { j.status = s; }))
        co_return co_await stop();
      last = s;
      if (is_terminal(s)) break;
    }

    {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      // Clamped at zero before the cast, since a negative count would become a huge unsigned
      // number. Fractions are dropped: 12.9 ms is told as 12.
      const auto duration_ms = static_cast<std::uint64_t>(
          std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
      const auto now = std::chrono::system_clock::now();
      if (last == DeployStatus::Ready) {
        // The event falls back to "unknown" when the platform gave no URL, while the job's own url
        // stays unset.
        final_event =
            WsEvent{{EventKind::DeployComplete,
                     protocol::DeployCompleteData{deploy_id, platform, result.url.value_or("unknown"), duration_ms}}};
        ending = [now](DeployJob& j) {
          j.status = DeployStatus::Ready;
          j.finished_at = now;
        };
      } else if (last == DeployStatus::Failed) {
        const auto logs_call = [provider, id = result.platform_deploy_id, token] {
          return provider->get_logs(id, token);
        };
        auto logs = co_await call(logs_call, cancel);
        if (!logs) co_return co_await stop();
        // Logs that could not be fetched count as no lines, so the failure is still reported, with
        // the general message.
        std::vector<std::string> lines = logs->value.value_or(std::vector<std::string>{});
        // the platform's lines go into the event and the history
        for (std::string& line : lines) line = text::cut_outside_text(line);
        // The last log line serves as the reason: "compiling", "exit code 1" gives "exit code 1".
        // It must be copied before lines is moved into the closure below.
        why = lines.empty() ? "Deployment failed" : lines.back();
        final_event = failed(deploy_id, platform, why);
        ending = [now, why, lines = std::move(lines)](DeployJob& j) {
          j.status = DeployStatus::Failed;
          j.logs = lines;
          j.error = why;
          j.finished_at = now;
        };
      } else {
        // the platform's own cancel, or polls that ran out: a deploy never
        // ends without telling so
        const bool cancelled = last == DeployStatus::Cancelled;
        why = cancelled ? "Cancelled on the platform"
                        : fmt::format("Deployment still {} after {} status checks", protocol::to_string(last), polls);
        // Both cases go out as DeployFailed; only the recorded status tells a platform's cancel
        // from polls that ran out. With 20 polls made, failed ones included, the message ends in
        // "after 20 status checks".
        final_event = failed(deploy_id, platform, why);
        ending = [now, why, cancelled](DeployJob& j) {
          j.status = cancelled ? DeployStatus::Cancelled : DeployStatus::Unknown;
          j.error = why;
          j.finished_at = now;
        };
      }
    }
  }

  // The end is recorded, written to the history, and only then told: a
  // client that saw the final event finds the deploy in the history file.
  if (!context.manager->update_job(deploy_id, ending)) co_return co_await stop();
  co_await finish(context, deploy_id);
  // The change is empty because ending has already been applied; this call only publishes.
  job.report(std::move(final_event), [](DeployJob&) {});
}

namespace {

// A borrowed pointer, null when the daemon has no deploy manager, so each handler checks it before
// use.
DeployManager* manager_of(DaemonState& state) { return state.deploy_manager.get(); }

}  // namespace

WsResponse handle_deploy_project(DaemonState& state, const protocol::DeployProjectData& request) {
  DeployManager* manager = manager_of(state);
  if (manager == nullptr || state.turn_context == nullptr)
    return error(500, "Deploy failed: deployments are not available in this daemon");
  std::unique_ptr<DeployProvider> provider;
  DeployPlatform platform{};
  // The platform is parsed and its provider made before any job exists, so a refused request
  // leaves no record behind.
  try {
    platform = parse_deploy_platform(request.platform);
    provider = manager->make_provider(platform);
  } catch (const DeployError& e) {
    return error(500, fmt::format("Deploy failed: {}", e.what()));
  }
  const std::string name(to_string(platform));
  DeployJob job;
  job.id = crypto::new_uuid();
  job.project_id = request.project_id;
  job.platform = name;
  job.status = DeployStatus::Queued;
  job.started_at = std::chrono::system_clock::now();
  // Copied out because job is moved into the manager, and the event, the task and the reply still
  // need the id.
  const std::string id = job.id;
  // A child of the shutdown token, so a shutdown stops the deploy, while cancelling this one
  // leaves the others alone.
  runtime::CancellationToken cancel =
      state.shutdown_token ? state.shutdown_token->child() : runtime::CancellationToken();
  // Added and announced as queued before the task is spawned, so the record exists for the task's
  // first report and "queued" precedes "building".
  manager->add_job(std::move(job), cancel);
  if (state.event_bus) state.event_bus->publish(progress(id, name, "queued", "Deploy job queued", 0));
  DeployTaskContext context{state.deploy_manager, state.event_bus};
  asio::co_spawn(*state.turn_context,
                 run_deploy_job(std::move(provider), request.config, id, name, std::move(context), std::move(cancel)),
                 asio::detached);
  return WsResponse{{ResponseKind::DeployStarted, protocol::DeployStartedData{id, request.platform}}};
}

WsResponse handle_validate_deploy_token(DaemonState& state, const protocol::ValidateDeployTokenData& request) {
  DeployManager* manager = manager_of(state);
  if (manager == nullptr) return error(500, "Validation failed: deployments are not available in this daemon");
  try {
    // the platform is asked without the manager's lock: a platform that
    // does not answer holds this request alone
    auto provider = manager->make_provider(parse_deploy_platform(request.platform));
    // A rejected token is a normal reply with valid set to false; the error reply is for a
    // DeployError.
    const bool valid = provider->validate_token(request.token);
    return WsResponse{{ResponseKind::DeployTokenValid, protocol::DeployTokenValidData{request.platform, valid}}};
  } catch (const DeployError& e) {
    return error(500, fmt::format("Validation failed: {}", e.what()));
  }
}

WsResponse handle_get_deploy_status(DaemonState& state, const std::string& deploy_id) {
  DeployManager* manager = manager_of(state);
  // A daemon without a manager answers as it does for an unknown id.
  auto job = manager ? manager->find_job(deploy_id) : std::nullopt;
  if (!job) return error(404, fmt::format("Deploy {} not found", deploy_id));
  return WsResponse{{ResponseKind::DeployStatusResult,
                     protocol::DeployStatusResultData{job->id, job->platform,
                                                      std::string(protocol::to_string(job->status)), job->url}}};
}

WsResponse handle_get_deploy_logs(DaemonState& state, const std::string& deploy_id) {
  DeployManager* manager = manager_of(state);
  auto job = manager ? manager->find_job(deploy_id) : std::nullopt;
  if (!job) return error(500, fmt::format("Failed to get logs: Deploy job not found: {}", deploy_id));
  return WsResponse{{ResponseKind::DeployLogsResult, protocol::DeployLogsResultData{deploy_id, std::move(job->logs)}}};
}

WsResponse handle_list_deploy_history(DaemonState& state, const protocol::ProjectIdLimitData& request) {
  DeployManager* manager = manager_of(state);
  if (manager != nullptr) {
    // An unreadable history is told as an error, so that a client does not take it for an empty
    // one.
    if (auto why = manager->unreadable()) return error(500, *why);
  }
  std::vector<DeployJob> jobs = manager ? manager->history(request.project_id, request.limit) : std::vector<DeployJob>{};
  return WsResponse{{ResponseKind::DeployHistoryResult, protocol::DeployHistoryResultData{std::move(jobs)}}};
}

WsResponse handle_cancel_deploy(DaemonState& state, const std::string& deploy_id) {
  DeployManager* manager = manager_of(state);
  if (manager == nullptr) return error(500, fmt::format("Cancel failed: Deploy job not found: {}", deploy_id));
  try {
    // The cancel event is published from here, through the callback, because the stopped task
    // tells nothing itself.
    manager->cancel_job(deploy_id, [&](const DeployJob& job) {
      if (state.event_bus) state.event_bus->publish(failed(deploy_id, job.platform, "Cancelled by user"));
    });
  } catch (const DeployError& e) {
    return error(500, fmt::format("Cancel failed: {}", e.what()));
  }
  return WsResponse{{ResponseKind::DeployCancelled, protocol::DeployIdData{deploy_id}}};
}

}  // namespace corvanta::daemon::deploy
