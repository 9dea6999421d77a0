#pragma once
// Deployments: a client deploys a project's files to a hosting platform in
// one request and follows it through DeployProgress, DeployComplete and
// DeployFailed events. The platforms sit behind one interface,
// DeployProvider, made by create_provider; the deploy manager keeps the jobs
// of this run (memory only) and the history of ended deploys
// (~/.corvanta/deploy_history.json).
//
// The handlers run on the blocking pool. The manager's lock is a plain
// mutex that covers its tables only: it is never held across a platform
// call or a file write, so one slow platform holds up no other request.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/protocol/deploy.h"
#include "corvanta/protocol/envelope.h"

namespace corvanta::http {
class Client;
}
namespace corvanta::runtime {
class CancellationToken;
}
namespace corvanta::daemon {
struct DaemonState;
}
namespace corvanta::daemon::events {
class EventBus;
}

namespace corvanta::daemon::deploy {

using protocol::DeployConfig;
using protocol::DeployJob;
using protocol::DeployStatus;
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// A provider's or a handler's failure: what() is the message clients see.
class DeployError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The deploy targets; each has one canonical name (to_string).
enum class DeployPlatform { Vercel, Netlify, Cloudflare, Railway, FlyIo, Render, Docker };
std::string_view to_string(DeployPlatform p);
// The platform a client's text names, after full lower-casing (nothing is
// trimmed); throws DeployError "Unknown platform: {lower-cased text}".
DeployPlatform parse_deploy_platform(std::string_view text);

// Whether a status ends a deployment (ready, failed, cancelled).
bool is_terminal(DeployStatus s);

// What a provider's deploy returns once the platform accepted it.
struct DeployResult {
  std::string platform_deploy_id;
  std::string platform;
  std::optional<std::string> url;
  Timestamp created_at{};
  DeployStatus status = DeployStatus::Queued;
};

// The settings of the subsystem, read from the environment; the defaults
// are those of a real deploy (a test sets short polls).
struct DeploySettings {
  std::chrono::milliseconds poll_interval{5'000};  // CORVANTA_DEPLOY_POLL_INTERVAL_MS
  std::uint32_t poll_count = 60;                   // CORVANTA_DEPLOY_POLL_COUNT
  std::size_t history_max = 500;                   // CORVANTA_DEPLOY_HISTORY_MAX
  std::uint64_t max_bytes = 512ull << 20;          // CORVANTA_DEPLOY_MAX_BYTES
  std::chrono::seconds connect_timeout{30};        // CORVANTA_DEPLOY_CONNECT_TIMEOUT_SECS
  std::chrono::seconds stall_timeout{60};          // CORVANTA_DEPLOY_STALL_SECS: no byte moved for this long
  std::chrono::milliseconds query_timeout{
      30'000};  // CORVANTA_DEPLOY_QUERY_TIMEOUT_MS: a token check, status or logs request
  std::string vercel_api_url = "https://api.vercel.com";                     // CORVANTA_VERCEL_API_URL
  std::string netlify_api_url = "https://api.netlify.com/api/v1";            // CORVANTA_NETLIFY_API_URL
  std::string cloudflare_api_url = "https://api.cloudflare.com/client/v4";   // CORVANTA_CLOUDFLARE_API_URL
  std::string railway_api_url = "https://backboard.railway.app/graphql/v2";  // CORVANTA_RAILWAY_API_URL
  std::string railway_registry = "ghcr.io";                  // CORVANTA_RAILWAY_REGISTRY: of the default image
  std::string fly_api_url = "https://api.machines.dev/v1";   // CORVANTA_FLY_API_URL
  std::string fly_app_domain = "fly.dev";                    // CORVANTA_FLY_APP_DOMAIN
  std::string fly_registry = "registry.fly.io";              // CORVANTA_FLY_REGISTRY: named in the missing-image text
  std::string render_api_url = "https://api.render.com/v1";  // CORVANTA_RENDER_API_URL
  std::chrono::seconds ssh_connect_timeout{20};              // CORVANTA_DEPLOY_SSH_CONNECT_TIMEOUT_SECS
  std::chrono::seconds ssh_time_limit{15 * 60};  // CORVANTA_DEPLOY_SSH_TIME_LIMIT_SECS: one ssh, rsync or scp run

  static DeploySettings from_environment();
};

// A hosting platform. Calls block (HTTP, file reads): run them on the
// blocking pool. Every failure throws DeployError with one message.
class DeployProvider {
 public:
  virtual ~DeployProvider() = default;
  // Whether the platform accepts the token; throws only when it cannot be asked.
  virtual bool validate_token(const std::string& token) = 0;
  // Starts a deployment and returns once the platform accepted it, without
  // waiting for it to finish. A stop on `stop` ends the request under way
  // (an upload included) and fails the deploy.
  virtual DeployResult deploy(const DeployConfig& config, std::stop_token stop) = 0;
  DeployResult deploy(const DeployConfig& config) { return deploy(config, {}); }
  // The token check, the status and the logs each end within the settings'
  // query_timeout: a platform that stops answering fails them.
  // The platform's current state of the deployment, mapped onto DeployStatus.
  virtual DeployStatus get_status(const std::string& platform_deploy_id, const std::string& token) = 0;
  // The deployment's log lines, oldest first.
  virtual std::vector<std::string> get_logs(const std::string& platform_deploy_id, const std::string& token) = 0;
};

// The provider of a platform, holding a handle of the shared client. The
// platforms whose provider this daemon does not have yet throw DeployError.
std::unique_ptr<DeployProvider> create_provider(std::shared_ptr<const http::Client> client, DeployPlatform platform,
                                                const DeploySettings& settings);

// ~/.corvanta/deploy_history.json, or nullopt when there is no home folder.
std::optional<std::filesystem::path> deploy_history_path();

// The history file's entries, oldest first. Throws DeployError with the
// text of the warning start-up logs: "Failed to read deploy history: {path}: {reason}"
// or "Failed to parse deploy history JSON". No file: empty.
std::vector<DeployJob> read_history(const std::filesystem::path& path);

class DeployManager {
 public:
  using ProviderFactory = std::function<std::unique_ptr<DeployProvider>(DeployPlatform)>;

  // Reads the history at `history_path` (none: neither read nor written).
  // A file that does not read is moved aside (config::move_aside), so that
  // no later save replaces it, and the history starts empty; unreadable()
  // says so until the next save.
  DeployManager(std::optional<std::filesystem::path> history_path, DeploySettings settings);
  ~DeployManager();
  DeployManager(const DeployManager&) = delete;
  DeployManager& operator=(const DeployManager&) = delete;
  // The manager of the daemon: settings from the environment, the history
  // at deploy_history_path().
  static std::shared_ptr<DeployManager> from_environment();

  const DeploySettings& settings() const { return settings_; }
  // Tests hand in their own providers here.
  void set_provider_factory(ProviderFactory factory);
  std::unique_ptr<DeployProvider> make_provider(DeployPlatform platform) const;

  // A new job under its id, with the token its task stops on.
  void add_job(DeployJob job, runtime::CancellationToken token);
  std::optional<DeployJob> find_job(const std::string& id) const;
  // Changes the job under the lock (`change` may publish its event there);
  // false, without calling it, when there is no such job or a user
  // cancelled it: nothing of the task then follows the cancel's event.
  bool update_job(const std::string& id, const std::function<void(DeployJob&)>& change);
  bool cancelled_by_user(const std::string& id) const;
  // Cancels the job: status cancelled, finished_at now, its token fired, the
  // job in the history (in memory: the task writes the file as it ends), and
  // `publish` called under the lock, so that nothing the task publishes
  // (through update_job) comes after it and a client that lists the history
  // on the event finds the job there. Throws DeployError.
  void cancel_job(const std::string& id, const std::function<void(const DeployJob&)>& publish);
  // Appends the job as it now is to the history (newest kept; a cancelled
  // job is there already) and writes the file atomically. Call it off the
  // runtime: it writes a file.
  void finish_job(const std::string& id);
  // The history newest first, of one project when given, at most `limit`.
  std::vector<DeployJob> history(const std::optional<std::string>& project_id, std::optional<std::uint32_t> limit) const;
  // Why the history file of this start did not read and where it was kept,
  // until the next save of the history.
  std::optional<std::string> unreadable() const;

 private:
  void save_history();
  // With mutex_ held.
  void join_history(const DeployJob& record);

  struct Job {
    DeployJob record;
    std::shared_ptr<const runtime::CancellationToken> token;  // fired by a cancel
    bool cancelled_by_user = false;
    bool in_history = false;
  };
  const DeploySettings settings_;
  std::optional<std::filesystem::path> history_path_;  // reset when a broken file cannot be kept aside
  std::shared_ptr<const http::Client> client_;
  ProviderFactory factory_;
  mutable std::mutex mutex_;  // the tables below
  std::vector<DeployJob> history_;
  std::optional<std::string> unreadable_;
  std::map<std::string, Job> jobs_;
  std::mutex write_mutex_;  // one history write at a time, newest last
};

// What the deployment task reports to: the bus the events go out on and the
// manager whose job record it keeps up to date.
struct DeployTaskContext {
  std::shared_ptr<DeployManager> manager;
  std::shared_ptr<events::EventBus> events;
};

// The handlers of the six deploy requests.
protocol::WsResponse handle_deploy_project(DaemonState& state, const protocol::DeployProjectData& request);
protocol::WsResponse handle_validate_deploy_token(DaemonState& state, const protocol::ValidateDeployTokenData& request);
protocol::WsResponse handle_get_deploy_status(DaemonState& state, const std::string& deploy_id);
protocol::WsResponse handle_get_deploy_logs(DaemonState& state, const std::string& deploy_id);
protocol::WsResponse handle_list_deploy_history(DaemonState& state, const protocol::ProjectIdLimitData& request);
protocol::WsResponse handle_cancel_deploy(DaemonState& state, const std::string& deploy_id);
// DeployWorkflow: checks the workflow's outline and mode (400), picks the
// token (the non-empty clerk_jwt, else the gateway client's; none: 401) and
// creates the workflow at the control service (its failures: 502).
protocol::WsResponse handle_deploy_workflow(DaemonState& state, const protocol::DeployWorkflowData& request);

}  // namespace corvanta::daemon::deploy
