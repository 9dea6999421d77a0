// The daemon's start-up sequence and its final wait. This is the one place
// that wires the subsystems together; each step names what it makes and
// which failures end start-up.

#include "main/run_daemon.h"

#include "corvanta/config/startup.h"

#include <malloc.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/ranges.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "main/args.h"
#include "handlers/autopilot/autopilot.h"
#include "handlers/chat/bridges.h"
#include "handlers/chat/chat.h"
#include "handlers/chat/rails.h"
#include "handlers/chat/recovery.h"
#include "handlers/chat/redaction.h"
#include "handlers/chat/side_tasks.h"
#include "handlers/blueprints/blueprints.h"
#include "handlers/git/registry.h"
#include "deploy/deploy.h"
#include "dap_manager/dap_manager.h"
#include "pty_manager/pty_manager.h"
#include "dev_server/dev_server.h"
#include "cloud_relay/relay.h"
#include "corvanta/runtime/async_mutex.h"
#include "cron_scheduler/cron_scheduler.h"
#include "messaging/presence.h"
#include "corvanta/runtime/clock.h"
#include "handlers/build/build.h"
#include "file_watcher/file_watcher.h"
#include "handlers/github/review.h"
#include "auth/auth.h"
#include "auth/sign_in_keys.h"
#include "corvanta/database/state_database.h"
#include "corvanta/mcp/mcp.h"
#include "corvanta/sqlite/sqlite.h"
#include "corvanta/persistence/changelog.h"
#include "corvanta/process/leftovers.h"
#include "corvanta/persistence/checkpoint_store.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/persistence/session.h"
#include "corvanta/persistence/task_store.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/crash_report/crash_report.h"
#include "corvanta/credentials/credential_store.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/files/deferred_syncs.h"
#include "corvanta/files/files.h"
#include "corvanta/crash_report/sentry.h"
#include "corvanta/json/value.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/protocol/startup.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/runtime.h"
#include "agent_dispatcher/agent_dispatcher.h"
#include "agent_worker/agent_worker.h"
#include "design_analyzer/design_analyzer.h"
#include "prompts/prompt_library.h"
#include "corvanta/runtime/semaphore.h"
#include "corvanta/agent/task_tracker/tracker.h"
#include "corvanta/context/repo_map.h"
#include "corvanta/gateway/catalogue.h"
#include "comms/comms.h"
#include "sync/sync.h"
#include "sidekick_bots/schedules.h"
#include "sidekick_bots/sessions.h"
#include "corvanta/gateway/gateway_client.h"
#include "corvanta/http/client.h"
#include "events/event_bus.h"
#include "corvanta/persistence/testflow_store.h"
#include "testflow_manager/testflow_manager.h"
#include "handlers/agents/agents.h"
#include "handlers/mission_control/mission_control.h"
#include "swarm_orchestrator/swarm_orchestrator.h"
#include "handlers/tasks/tasks.h"
#include "state/task_board.h"
#include "costs/budget_enforcer.h"
#include "kid_protections/kid_protections.h"
#include "kid_protections/parent_control_sync.h"
#include "costs/handlers.h"
#include "costs/ledger.h"
#include "memory/memory.h"
#include "costs/startup.h"
#include "gateway_requests/startup.h"
#include "repo_indexer/repo_index.h"
#include "repo_indexer/symbol_source.h"
#include "corvanta/files/files.h"
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/text/utf8.h"
#include "events/event_bus.h"
#include "search/engine.h"
#include "search/handlers.h"
#include "search/watcher.h"
#include "state/daemon_state.h"
#include "state/sign_in.h"
#include "health/health.h"
#include "reviewer/job_event_hub.h"
#include "reviewer/webhook.h"
#include "toolbox/registry.h"
#include "ws_server/ws_server.h"
#include "main/tts_setup.h"
#include "corvanta/tts/engine.h"

namespace corvanta::daemon::main {
namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::main"); }

// How the final wait ended: a signal, or a server that failed.
class WaitOutcome {
 public:
  void finish(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    error_ = std::move(error);
    cv_.notify_all();
  }
  std::optional<std::string> wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
    return error_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::optional<std::string> error_;
};

// The plugin security scan's clone time limit: CORVANTA_SCAN_CLONE_TIMEOUT_SECS
// when it is a positive whole number, else 5 minutes.
std::chrono::seconds scan_time_limit_from_environment() {
  constexpr std::chrono::seconds kDefault{300};
  const char* text = std::getenv("CORVANTA_SCAN_CLONE_TIMEOUT_SECS");
  if (text == nullptr) return kDefault;
  long long n = 0;
  const char* end = text + std::strlen(text);
  const auto [rest, err] = std::from_chars(text, end, n);
  if (err != std::errc{} || rest != end || n <= 0) return kDefault;
  return std::chrono::seconds(n);
}

}  // namespace

void run_daemon(runtime::Runtime& rt, int argc, char** argv) {
  // 1. The crash-report hook, before anything else can fail.
  crash_report::install();

  // 2. The crash-reporting client: SENTRY_DSN is validated here, before
  // logging. The guard lives as long as this routine: releasing it, on any
  // way out, ends the session as exited and flushes for at most 2 s.
  const crash_report::SentryGuard sentry = crash_report::start_sentry(crash_report::dsn_from_env());

  // 3. Logging (the speech library logs under its own target).
  log::init("corvanta_daemon=info,corvanta_tts=info");
  // The desktop program names a file for the lines: kept within a bound,
  // the previous run's beside it (a file that cannot be opened ends start-up).
  if (const auto file = text::utf8_env(log::kFileVariable); file && !file->empty()) log::write_to_file(*file);

  // 4. The command line; help and usage errors end the process here.
  const Args args = parse_args_or_exit(argc, argv);

  // The crypto library's first use loads its configuration and providers
  // and seeds its generator, some milliseconds: begun here, beside the
  // steps up to the token, whose making on a first start (a warm start only
  // reads it) would otherwise wait for all of it before /health can answer.
  // Not before the command line: a usage error exits the process, and an
  // exit while this thread is inside the library tears the library down
  // under it (a crash instead of status 2).
  auto crypto_ready = std::async(std::launch::async, [] { (void)crypto::sha256(crypto::random_bytes(32)); });

  // 5.
  lg().info("Starting Corvanta daemon v{}", CORVANTA_VERSION);
  lg().info("WebSocket: {}:{}", args.host, args.port);

  // 5.1 What a killed run left running in its children's process groups (a
  //     model tool's MCP servers, a dev server holding a port) is ended
  //     before anything binds or starts a child; from here on every
  //     child's group is recorded in the data folder for the next start.
  try {
    const fs::path groups_file =
        (args.data_dir ? fs::path(*args.data_dir) : files::app_data_dir()) / "child_process_groups";
    const std::vector<int> ended = process::end_leftover_groups(groups_file);
    if (!ended.empty()) {
      lg().warn("Ended {} process group(s) left running by a previous run: {}", ended.size(), fmt::join(ended, ", "));
    }
    process::record_groups_in(groups_file);
  } catch (const std::exception& e) {
    lg().warn("Child process groups are not recorded: {}", e.what());
  }

  // What start-up writes on this thread from here on (the token, the
  // secret, the MCP configuration and settings on a first start) is in
  // place at once and synced once the listeners accept: a first start
  // answers /health as soon as a warm one, and a client that reads the
  // token after that finds it.
  files::DeferredSyncs startup_syncs;

  // 7. The orchestration database (placed by --data-dir), opened and
  //    migrated, and the persistence stores; any error ends start-up.
  //    It, the state database (10.) and the search index (12.) are files of
  //    their own with nothing shared: each is opened on a thread of its own
  //    while the steps between run here, and start-up goes on with each
  //    once it is needed, in the order of the steps (so their log lines and
  //    the first failure reported stay as they were). Making them one after
  //    the other added up their syncs on a first start.
  //    They begin before the token (6.), which waits on a first start for
  //    the crypto library to be ready; their log line stays after it.
  persistence::OrchestrationDbConfig orchestration_config;
  if (args.data_dir) orchestration_config.db_path = fs::path(*args.data_dir) / "corvanta.db";
  const std::optional<fs::path> orchestration_file = orchestration_config.db_path;
  auto orchestration_opening = std::async(std::launch::async, [config = std::move(orchestration_config)]() mutable {
    auto db = std::make_shared<persistence::OrchestrationDb>(persistence::open_orchestration_db(std::move(config)));
    persistence::migrate_orchestration_db(*db);
    return db;
  });
  // 10. The state database, opened and migrated; any error ends start-up.
  auto state_db_opening = std::async(std::launch::async, [] {
    try {
      return database::open(database::StateDatabase::default_path());
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("Failed to open state database: {}", e.what()));
    }
  });
  // 11. The project index table, made empty before the search engine. The
  //    designs folder: added with its subsystem.
  auto repo_index_table = std::make_shared<repo_indexer::RepoIndexTable>();
  // 12. The search engine: the hosted service when CORVANTA_SEARCH_CLOUD_URL
  //    holds valid Unicode (the empty text included), else the local index
  //    in search_index beside state.db, retried once after a second. The
  //    index moves a damaged or foreign index aside by itself, so only a
  //    writer lock that another live daemon still holds stops start-up.
  //    Its symbol back end reads the project index table.
  std::future<std::shared_ptr<search::SearchEngine>> search_opening;
  if (auto cloud_url = text::utf8_env("CORVANTA_SEARCH_CLOUD_URL")) {
    std::promise<std::shared_ptr<search::SearchEngine>> made;
    made.set_value(
        search::create_cloud_search_engine(*cloud_url, text::utf8_env("CORVANTA_SEARCH_CLOUD_TOKEN").value_or("")));
    search_opening = made.get_future();
  } else {
    search_opening = std::async(std::launch::async, [symbols = repo_indexer::symbol_source(repo_index_table)] {
      const fs::path index_folder = database::StateDatabase::default_path().parent_path() / "search_index";
      // the writer lock is taken here; the index check runs once the
      // listeners accept (26.), and a search waits for it
      search::FullTextBackend::Options options;
      options.check_in_background = true;
      try {
        return search::create_search_engine(index_folder, symbols, options);
      } catch (const std::exception& e) {
        lg().warn("Search engine init failed ({}), retrying in 1s...", e.what());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        try {
          return search::create_search_engine(index_folder, symbols, options);
        } catch (const std::exception& again) {
          throw std::runtime_error(fmt::format("Failed to create local search engine after retry: {}", again.what()));
        }
      }
    });
  }
  // (a future of std::async waits for its thread when it goes away: when a
  // step fails, start-up ends only after every opening has ended)

  // 6. The local token and the JWT secret; any error ends start-up.
  std::string local_token = auth::load_or_create_local_token();
  std::string jwt_secret = auth::load_or_create_jwt_secret();
  if (args.auth_token) {
    // --auth-token stands in for the token file for this run; the file is
    // left as it is (a blank token was refused with the command line)
    local_token = *args.auth_token;
    log::logger("corvanta_daemon::auth").info("Using the local token given by --auth-token");
  }
  auto auth_config = std::make_shared<const auth::AuthConfig>(auth::AuthConfig{local_token, jwt_secret});
  log::logger("corvanta_daemon").info("Local token available (length: {})", local_token.size());

  if (orchestration_file) {
    lg().info("Using database at: {}", orchestration_file->string());
  } else {
    lg().info("Using default database location");
  }
  // 8. Cost entries, project registry, project colours, provider and MCP
  //    configuration, each with its fallback.
  std::shared_ptr<costs::CostTracker> cost_tracker =
      costs::make_cost_tracker(args.data_dir ? std::optional<fs::path>(*args.data_dir) : std::nullopt);
  config::StartupFiles startup_files = config::load_startup_files();
  auto mcp_config = corvanta::mcp::init_mcp_config();

  // The runtime's workers start here, while the openings above still run:
  // made before the command line was read, a thread per core held up the
  // first log line (and `--help`) by the time it takes to make them, and
  // nothing up to here runs on the runtime.
  try {
    rt.start();
  } catch (const std::exception&) {
    crash_report::panic("Failed building the Runtime");
  }
  auto orchestration_db = orchestration_opening.get();
  lg().info("Persistence stores initialized");
  // 9. The event channel (1,024 events) and the replay log EventBus (1,000
  //    entries) are made with the shared state below, which carries them.
  std::shared_ptr<database::StateDatabase> state_db = state_db_opening.get();
  lg().info("State database initialized");
  //  10.1 No turn runs yet: a reply still marked partial was cut off by the
  //       end of the last daemon, and is closed with the chat's error.
  handlers::chat::close_cut_off_replies(*state_db);
  //  10.2 An import in batches that a crash cut short is removed whole.
  try {
    if (const std::size_t removed = state_db->remove_incomplete_chat_imports())
      lg().warn("Removed {} incomplete chat import(s)", removed);
  } catch (const std::exception& e) {
    lg().warn("Failed to remove incomplete chat imports: {}", e.what());
  }
  std::shared_ptr<search::SearchEngine> search_engine = search_opening.get();
  {
    // the content search looks through the registered projects' folders
    auto registry = startup_files.project_registry->read();
    for (const auto& [id, project] : registry->projects) search_engine->content()->set_root(id, project.path);
  }
  lg().info("Search engine initialized");
  // 13. The clients of the maker's services; none contacts a server.
  //  13.1 The gateway client (CORVANTA_GATEWAY_URL, CORVANTA_GATEWAY_TOKEN)
  //       and its empty model catalogue.
  auto gateway_client = gateway::GatewayClient::from_environment();
  auto gateway_models = std::make_shared<gateway::GatewayCatalogue>(std::make_shared<gateway::GatewayModelCache>());
  //  13.2 The cloud-sync manager (SyncManager), this device's id kept in
  //       the settings.
  auto sync_manager = sync::start_sync_manager(state_db.get());
  //  13.3 The comms relay (CommsRelay) with its OfflineBuffer from
  //       comms_offline_queue.json; none when the queue cannot be read.
  auto comms_manager = comms::start_comms();
  //  13.4 The vault: only paths here, so nothing about it can fail at
  //       start-up; its files are read when a request needs them.
  fs::path vault_folder;
  try {
    vault_folder = files::global_dir();
  } catch (const std::system_error&) {
    vault_folder = ".corvanta";  // no home folder: beside the working folder
  }
  auto credential_store = credentials::open_file_store(vault_folder);
  const std::chrono::seconds scan_clone_time_limit = scan_time_limit_from_environment();
  //  13.5 The webhooks component, and the shared default HTTP client of the
  //       cost sync and the credit balance.
  auto webhooks = std::make_shared<gateway_requests::Webhooks>();
  auto http_client = std::make_shared<const http::Client>();
  // 14. Read-only values of the local HTTP server and the handlers.
  //  14.1 The deployment manager and the deploy history it reads; a
  //       history that does not read is logged and left empty.
  auto deploy_manager = deploy::DeployManager::from_environment();
  //  14.2 The toolbox registry (built-in entries and the custom entries of
  //       toolbox_registry.json).
  auto toolbox_registry = toolbox::load_registry();
  //  14.3 DNS policy mode and client: backend calls resolve names through a
  //       filtering resolver, malware protection until a kid account says
  //       otherwise.
  lg().info("[dns] Policy: {}", kid_protections::kMalwareProtectionName);
  auto kid_cells = std::make_shared<kid_protections::KidProtections>(
      kid_protections::build_policy_client(kid_protections::kDnsPolicyMalwareProtection));
  //  14.4 The administrator e-mail set, 14.5 the GitHub webhook secret.
  auto admin_emails = std::make_shared<const std::set<std::string>>(gateway_requests::admin_emails_from_env());
  std::optional<std::string> github_webhook_secret = gateway_requests::github_webhook_secret_from_env();

  // 15. The shared state, from everything made above.
  auto state = std::make_shared<DaemonState>();
  state->auth_config = auth_config;
  // chat turns run as background tasks of the runtime (handlers/chat)
  state->turn_context = &rt.context();
  state->dev_servers = std::make_shared<dev_server::DevServerManager>(rt.context());
  state->deploy_manager = std::move(deploy_manager);
  state->cloud_relay =
      cloud_relay::CloudRelay::create(rt.context(), state->event_bus, cloud_relay::RelayOptions::from_environment());
  state->cloud_start_lock = std::make_shared<runtime::AsyncMutex>();
  state->build_registry = std::make_shared<handlers::build::BuildRegistry>();
  state->pty_manager = std::make_shared<pty_manager::PtyManager>(
      rt.context(), [bus = state->event_bus](std::vector<protocol::WsEvent> e) { bus->publish_all(std::move(e)); });
  state->job_events = std::make_shared<reviewer::JobEventHub>();
  state->bot_sessions = sidekick_bots::make_bot_sessions();
  state->dap_manager = std::make_shared<dap_manager::DapManager>(
      rt.context(), [bus = state->event_bus](protocol::WsEvent e) { bus->publish(std::move(e)); });
  state->project_registry = std::move(startup_files.project_registry);
  state->project_colors = std::move(startup_files.project_colors);
  state->provider_config = std::move(startup_files.provider_config);
  state->mcp_config = std::move(mcp_config);
  state->toolbox_registry = std::move(toolbox_registry);
  state->state_db = std::move(state_db);
  state->orchestration_db = orchestration_db;
  sidekick_bots::stop_bots_left_running(*state);
  state->session_store = std::make_shared<persistence::SessionStore>(*orchestration_db);
  state->task_store = std::make_shared<persistence::task_store::SqliteTaskStore>(*orchestration_db);
  // one lock set for the daemon's task changes and the orchestrator's task tools
  state->task_locks = state->task_store->locks();
  state->changelog_store = std::make_shared<persistence::ChangelogStore>(*orchestration_db);
  state->checkpoint_store = std::make_shared<persistence::checkpoint_store::CheckpointStore>(*orchestration_db);
  state->gateway_client = std::move(gateway_client);
  state->gateway_models = std::move(gateway_models);
  state->http_client = std::move(http_client);
  state->webhooks = std::move(webhooks);
  state->comms = std::move(comms_manager);
  state->sync_manager = std::move(sync_manager);
  state->admin_emails = std::move(admin_emails);
  state->github_webhook_secret = std::move(github_webhook_secret);
  state->credential_store = std::move(credential_store);
  state->vault_metadata_path = vault_folder / "vault-metadata.json";
  state->scan_clone_time_limit = scan_clone_time_limit;
  state->repo_index_table = std::move(repo_index_table);
  state->repo_map_registry = std::make_shared<context::repo_map::RepoMapRegistry>();
  state->search_engine = search_engine;
  state->task_worktrees = std::make_shared<handlers::git::TaskWorktreeRegistry>();
  state->clone_operations = std::make_shared<handlers::blueprints::CloneOperations>();
  // Test flows: runs a stopped daemon left "running" are closed first, so no
  // row claims a run that nothing will ever finish.
  state->testflow_store = std::make_shared<persistence::testflow_store::TestFlowStore>(orchestration_db);
  try {
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (const std::size_t closed = state->testflow_store->close_stale_runs(now); closed > 0) {
      log::logger("corvanta_daemon::testflow_manager").info("Closed {} flow runs left running as cancelled", closed);
    }
  } catch (const std::exception& e) {
    log::logger("corvanta_daemon::testflow_manager").warn("Failed to close stale flow runs: {}", e.what());
  }
  {
    testflow_manager::ManagerParts parts;
    parts.events = state->event_bus;
    parts.store = state->testflow_store;
    parts.search = search_engine;
    parts.runtime = &rt.context();
    parts.shutdown = *state->shutdown_token;
    state->testflow_manager = std::make_shared<testflow_manager::TestFlowManager>(std::move(parts));
  }
  state->cost_tracker = std::move(cost_tracker);
  state->budget_enforcer = std::make_shared<costs::BudgetEnforcer>();
  state->cloud_billing_cache = std::make_shared<costs::CloudBillingCache>();
  // The active task of each chat session, as the last run left it; without
  // a home folder nothing is read or written.
  try {
    handlers::tasks::load_active_tasks(*state->active_tasks, files::global_dir() / "active_tasks.json");
  } catch (const std::system_error&) {
  }
  state->memory_store = std::make_shared<memory::MemoryStore>();
  // The prompt library as the last run saved it; without a home folder it
  // stays in memory only.
  try {
    state->prompt_library->open(files::global_dir() / prompts::PromptLibrary::kFileName);
  } catch (const std::exception& e) {
    lg().warn("The prompt library is kept in memory only: {}", e.what());
  }
  state->design_analyzer = std::make_shared<design_analyzer::DesignAnalyzer>(design_analyzer::default_designs_dir());
  // The secret values that no event may show, redacted on the bus from the
  // first event on (requests that change one gather them again).
  handlers::chat::refresh_redaction_values(*state);
  state->event_bus->set_redactor(handlers::chat::event_redactor(state->redaction_values));
  // The agent dispatcher with the worker behind it; runs and their
  // supervisors go on the runtime.
  {
    auto worker = std::make_shared<agent_worker::WorkerContext>();
    worker->db = orchestration_db;
    worker->records = handlers::tasks::task_records(*state);
    worker->providers = state->provider_config;
    worker->state_db = state->state_db;
    worker->projects = state->project_registry;
    worker->events = state->event_bus;
    auto deps = agent_worker::make_worker_deps(std::move(worker));
    state->agent_dispatcher = std::make_shared<agent_dispatcher::AgentDispatcher>(rt.context(), deps);
    deps->dispatcher = state->agent_dispatcher;
  }
  state->mission_sessions = std::make_shared<handlers::mission_control::MissionSessions>();
  state->task_tracker = std::make_shared<agent::task_tracker::TaskTracker>();
  state->swarm_spawn_limit = std::make_shared<runtime::Semaphore>(5);
  state->autopilot_registry = std::make_shared<handlers::autopilot::AutopilotRegistry>(
      handlers::autopilot::orchestrator_turn_runner(state->state_db));
  state->provider_breakers = std::make_shared<handlers::chat::ProviderBreakers>();
  state->pending_requests = std::make_shared<handlers::chat::PendingRequests>();
  state->memory_extractions = std::make_shared<handlers::chat::MemoryExtractionRuns>();
  state->review_sessions = std::make_shared<handlers::github::ReviewSessions>();
  state->kid_protections = std::move(kid_cells);
  handlers::chat::install_chat_rails(handlers::chat::hooks());
  // Presence starts empty; the cron scheduler gets the bots' jobs and its
  // first tick at step 17.
  state->session_presence = std::make_shared<messaging::SessionPresence>(messaging::PresenceLimits::from_environment());
  state->cron_scheduler = std::make_shared<cron_scheduler::CronScheduler>(state->state_db, state->event_bus,
                                                                          std::make_shared<runtime::SystemClock>());

  // 16. Budget-state restore (with the cost budget kept by SetBudgetConfig),
  // before the first connection; 19. its persistence every 300 s, the
  // first pass at once.
  costs::restore_costs_state(*state->cost_tracker, *state->budget_enforcer, *state->state_db);
  costs::start_budget_persistence(state->budget_enforcer, state->state_db, *state->shutdown_token);
  // A stored kid or student profile brings its filter and DNS policy back
  // before any client can connect.
  kid_protections::restore_kid_protections(*state);

  // 17. cron scheduler, 18. swarm orchestrator, 20. parental-control sync,
  // 21. speech-model set-up: started here by their subsystems, in this order.
  // 17. The cron scheduler's tick, the first at once, over the jobs of the
  // bots' schedules.
  sidekick_bots::register_bot_schedules(*state);
  state->cron_scheduler->start(rt.context(), state->shutdown_token->child());
  {
    // 18. The swarm follows the daemon-wide task tracker until shutdown; its
    // runs' reports go where every supervised agent's go.
    swarm_orchestrator::Swarm swarm;
    swarm.tracker = state->task_tracker;
    // the board's tasks are the ones whose completions release others
    swarm.board = [store = state->task_store] {
      return store ? store->list_tasks() : std::vector<agent::task_tracker::Task>{};
    };
    swarm.dispatcher = state->agent_dispatcher;
    swarm.events = state->event_bus;
    swarm.spawn_limit = state->swarm_spawn_limit;
    swarm.shutdown = state->shutdown_token->child();
    swarm.forward = [s = handlers::agents::supervision(*state)](const std::string& agent_id,
                                                                std::vector<agent_dispatcher::AgentReport> reports) {
      handlers::agents::forward_reports(s, agent_id, std::move(reports));
    };
    swarm_orchestrator::start_swarm_orchestrator(rt.context(), std::move(swarm));
  }
  // 20. The parental-control sync, its first pass at once.
  kid_protections::start_parent_control_sync(rt.context(), state);
  // 21. The speech engine's set-up, in the background: the server listens
  // meanwhile and speech reports "loading" until it ends.
  state->tts_engine = std::make_shared<tts::TtsEngineSlot>();
  main::spawn_tts_setup(state->tts_engine, state->event_bus, state->shutdown_token);

  // 22. The WebSocket listen address.
  const auto ws_address = parse_socket_address(fmt::format("{}:{}", args.host, args.port));
  if (!ws_address) throw std::runtime_error("invalid socket address syntax");

  // 23. The health address; the default port is the next one, and 65535 has none.
  if (!args.health_port && args.port == 65535) {
    throw std::runtime_error("the WebSocket port 65535 leaves no port for the health server: give --health-port");
  }
  // With --port 0 (any free port) the health server takes any free port too:
  // port 1 is no neighbour of an unknown one.
  const std::uint16_t health_port =
      args.health_port.value_or(args.port == 0 ? std::uint16_t{0} : static_cast<std::uint16_t>(args.port + 1));
  const auto health_address = parse_socket_address(fmt::format("{}:{}", args.host, health_port));
  if (!health_address) throw std::runtime_error("invalid socket address syntax");
  lg().info("Health server binding to {}", health_address->text());
  auto health_state = std::make_shared<health::HealthState>(local_token, health_address->text());
  health_state->local_token_given = args.auth_token.has_value();
  {
    health::DaemonLink link;
    // through the bus like every event: numbered, so a client that resumes
    // after a reconnect gets it again
    link.publish_webhook = [bus = state->event_bus](const health::WebhookReceived& w) {
      bus->publish(protocol::WsEvent{{protocol::EventKind::WebhookReceived,
                                      protocol::WebhookReceivedData{w.trigger_id, w.prompt, w.project_id, w.source}}});
    };
    // counted on the blocking pool; a count that takes over a second (no
    // free connection) reports 0 rather than holding up the probe
    link.count_active_sessions = [store = state->session_store]() -> std::size_t {
      auto count = std::make_shared<std::promise<std::size_t>>();
      std::future<std::size_t> result = count->get_future();
      runtime::blocking_pool().submit([store, count] {
        try {
          count->set_value(store->list_active().size());
        } catch (...) {
          count->set_exception(std::current_exception());
        }
      });
      if (result.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return 0;
      return result.get();
    };
    link.github_webhook_secret = state->github_webhook_secret;
    // recording and processing one delivery are one transaction: a payload
    // that does not read or a statement that fails leaves nothing recorded,
    // so GitHub's redelivery is processed rather than refused as a duplicate
    link.process_webhook = [db = state->state_db](const reviewer::webhook::WebhookHeaders& headers,
                                                  std::string_view body) {
      if (!db) throw std::runtime_error("state database not open");
      struct Rollback {};
      std::optional<reviewer::webhook::WebhookError> error;
      try {
        db->transaction([&](SQLite::Database& connection) {
          error = reviewer::webhook::process_webhook(headers, body, connection);
          if (error && error->kind != reviewer::webhook::WebhookError::Kind::Duplicate) throw Rollback{};
        });
      } catch (const Rollback&) {
      }
      return error;
    };
    link.reviewer_job_org = [db = state->state_db](std::string_view job_id) {
      if (!db) throw std::runtime_error("state database not open");
      return db->reviewer_job_org(job_id);
    };
    link.verify_sign_in_token = [keys = std::make_shared<auth::SignInKeys>(auth::SignInKeys::url_from_environment())](
                                    std::string_view token) {
      const auto now =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      return keys->verify(token, now);
    };
    // the state the sign-in page hands back is this run's, and good for one
    // sign-in
    state->sign_in_state = std::make_shared<SignInState>();
    link.take_account_token = [state](std::string_view given, std::string token) {
      if (!state->sign_in_state || !state->gateway_client || !state->sign_in_state->take(given)) return false;
      state->gateway_client->set_auth_token(std::move(token));
      return true;
    };
    link.job_events = state->job_events;
    health_state->daemon = std::make_shared<const health::DaemonLink>(std::move(link));
  }

  // 24. The search file watcher over ~/.corvanta/plans, changelog and flows,
  //    and the index check two seconds later (a rebuild when it is empty).
  std::unique_ptr<search::SearchWatcher> search_watcher;
  try {
    search_watcher = search::start_search_watcher(std::shared_ptr<const search::SearchEngine>(search_engine),
                                                  search::default_watched_folders());
    lg().info("Search file watcher started");
  } catch (const std::exception& e) {
    lg().warn("Failed to start search file watcher: {}", e.what());
  }
  search::spawn_index_check(state, search::plan_store_lister(), std::chrono::seconds(2));
  // 25. Trigger-file watcher: ~/.corvanta/triggers, until shutdown.
  asio::co_spawn(
      rt.context(),
      file_watcher::run_trigger_watcher(files::global_dir() / "triggers", state, state->shutdown_token->child()),
      [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& error) {
          log::logger("corvanta_daemon").error("File watcher error: {}", error.what());
        }
      });

  // 26. The final wait: signals, the WebSocket accept loop and the local
  // HTTP server, until the first of them ends.
  asio::io_context& io = rt.context();
  WaitOutcome outcome;
  std::optional<asio::signal_set> signals;
  try {
    signals.emplace(io, SIGTERM, SIGINT);
  } catch (const std::exception&) {
    crash_report::panic("Failed to register SIGTERM handler");
  }
  signals->async_wait([&outcome](const boost::system::error_code& ec, int) {
    if (ec) return;
    lg().info("Shutdown signal received — exiting");
    outcome.finish(std::nullopt);
  });

  std::unique_ptr<ws_server::WsServer> ws;
  try {
    ws = std::make_unique<ws_server::WsServer>(io, ws_address->ip, ws_address->port, auth_config, state,
                                               ws_server::Router{}, ws_server::limits_from_environment());
  } catch (const std::system_error& e) {
    lg().error("WebSocket server error: {}", e.code().message());
    throw std::runtime_error(fmt::format("cannot listen on {}: {}", ws_address->text(), e.code().message()));
  }
  std::unique_ptr<health::HealthServer> health_server;
  try {
    health_server = std::make_unique<health::HealthServer>(io, health_address->ip, health_address->port, health_state);
  } catch (const std::exception& e) {
    lg().error("Health server error: {}", e.what());
    throw std::runtime_error(fmt::format("cannot listen on {}: {}", health_address->text(), e.what()));
  }

  // the bound port, which differs from the one asked for with --port 0
  state->ws_port = ws->port();
  state->sign_in_callback = fmt::format(
      "http://{}/oauth-callback", SocketAddress{health_address->ip, health_server->port(), health_address->v6}.text());
  lg().info("WebSocket server listening on ws://{}", SocketAddress{ws_address->ip, ws->port(), ws_address->v6}.text());
  ws->start();
  health_server->start();
  try {
    startup_syncs.sync();
  } catch (const std::system_error& e) {
    lg().warn("Files written at start-up are not synced to disk: {}", e.what());
  }
  // The search index check, begun with the engine, ends after the listeners
  // accept; it fails as the engine's start would have: the daemon ends.
  std::future<void> search_checked;
  if (search_engine->fulltext()) {
    search_checked = std::async(std::launch::async, [index = search_engine->fulltext(), &outcome] {
      try {
        index->wait_until_checked();
      } catch (const std::exception& e) {
        outcome.finish(fmt::format("Failed to create local search engine after retry: {}", e.what()));
      }
    });
  }

  const std::optional<std::string> error = outcome.wait();

  // Ending: stop the workers first so nothing runs while the listeners and
  // the state go away. No event is sent; the search index commits what it
  // holds, else the last 300 ms of indexing (bot and test-flow runs that no
  // rebuild brings back) would be lost.
  state->shutdown_token->cancel();
  search_watcher.reset();
  search_engine->shutdown();
  // connections end while the workers still run: a coroutine left waiting on
  // the event channel when the io_context goes away cannot be torn down
  ws->stop();
  ws->wait_stopped(std::chrono::seconds(2));
  // the servers' exits are told by the runtime: stop them while it runs
  state->dev_servers->stop_all();
  state->pty_manager->close_all();
  state->dap_manager->stop_all();
  rt.stop();
  rt.join();
  // the turns stopped with the runtime: their replies are closed now, not
  // left streaming until the next start
  handlers::chat::close_cut_off_replies(*state->state_db);
  health_server->stop();
  if (error) throw std::runtime_error(*error);
}

int main(int argc, char** argv) {
  // writing to a closed socket or pipe must give an error, not end the process
  std::signal(SIGPIPE, SIG_IGN);
  // a large block (a pasted file, a request body) goes back to the system
  // when freed: with the allocator's moving threshold each freed block kept
  // the next ones of its size in a thread's arena, so a 1 MB message held
  // many times its size for the rest of the run
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // while this is the only thread
  sqlite::configure_process();
  std::optional<runtime::Runtime> rt;
  try {
    rt.emplace();  // started by run_daemon
  } catch (const std::exception&) {
    crash_report::panic("Failed building the Runtime");
  }
  try {
    run_daemon(*rt, argc, argv);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace corvanta::daemon::main
