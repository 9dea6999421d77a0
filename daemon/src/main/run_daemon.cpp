// The daemon's start-up sequence and its final wait. This is the one place
// that wires the subsystems together. run_daemon lists the steps in their
// order: open the stores, make the clients, wire the handlers, start the
// servers, wait for the stop; each step below, in the same order, says what
// it makes and which failures end start-up.

#include "main/run_daemon.h"

#include "corvanta/config/startup.h"

#include <malloc.h>
#include <sys/stat.h>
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
#include <spdlog/spdlog.h>

#include <atomic>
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
#include "corvanta/git_runner/git_runner.h"
#include "handlers/autopilot/autopilot.h"
#include "handlers/chat/bridges.h"
#include "handlers/chat/chat.h"
#include "handlers/chat/rails.h"
#include "handlers/chat/recovery.h"
#include "handlers/chat/redaction.h"
#include "handlers/chat/side_tasks.h"
#include "handlers/blueprints/blueprints.h"
#include "handlers/git/registry.h"
#include "handlers/git/trust.h"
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
#include "corvanta/database/state_database.h"
#include "corvanta/mcp/mcp.h"
#include "corvanta/sqlite/sqlite.h"
#include "corvanta/persistence/changelog.h"
#include "corvanta/process/leftovers.h"
#include "corvanta/agent/checkpoints/checkpoints.h"
#include "corvanta/files/beneath.h"
#include "corvanta/files/walk.h"
#include "corvanta/runtime/blocking.h"
#include "corvanta/text/quoted.h"
#include "corvanta/persistence/checkpoint_store.h"
#include "corvanta/persistence/orchestration_db.h"
#include "corvanta/persistence/session.h"
#include "corvanta/persistence/task_store.h"
#include "corvanta/crash_report/crash_report.h"
#include "corvanta/credentials/credential_store.h"
#include "corvanta/crypto/crypto.h"
#include "corvanta/files/deferred_syncs.h"
#include "corvanta/files/files.h"
#include "corvanta/files/private.h"
#include "corvanta/crash_report/sentry.h"
#include "corvanta/json/value.h"
#include "corvanta/log/log.h"
#include "corvanta/protocol/envelope.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/runtime/blocking.h"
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
#include "comms/comms_records.h"
#include "corvanta/protocol/comms.h"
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
#include "corvanta/project_registry/project_registry.h"
#include "corvanta/runtime/rw_lock.h"
#include "corvanta/text/utf8.h"
#include "search/engine.h"
#include "search/handlers.h"
#include "search/watcher.h"
#include "state/daemon_state.h"
#include "health/health.h"
#include "reviewer/job_event_hub.h"
#include "toolbox/registry.h"
#include "ws_server/ws_server.h"
#include "main/health_link.h"
#include "main/tts_setup.h"
#include "corvanta/tts/engine.h"

namespace corvanta::daemon::main {
namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::main"); }

// --- before the stores ---

// Logging, every module at info unless CORVANTA_LOG narrows it. The desktop
// program names a file for the lines: kept within a bound, the previous
// run's beside it (a file that cannot be opened ends start-up).
void start_logging() {
  log::init(log::kDefaultFilter);
  if (const auto file = text::utf8_env(log::kFileVariable); file && !file->empty()) log::write_to_file(*file);
}

// The crypto library's first use loads its configuration and providers and
// seeds its generator, some milliseconds: begun beside the steps up to the
// token, whose making on a first start (a warm start only reads it) would
// otherwise wait for all of it before /health can answer. Not before the
// command line: a usage error exits the process, and an exit while this
// thread is inside the library tears the library down under it (a crash
// instead of status 2).
std::future<void> warm_up_crypto() {
  return std::async(std::launch::async, [] { (void)crypto::sha256(crypto::random_bytes(32)); });
}

// The daemon's own folders hold the user's chats, keys and copies of their
// files: each is the user's alone (0700), made so or tightened when an
// older run or a wider mask left it open, before anything is written in
// them; the stores make their own folders and files in them 0700 and 0600.
// A --data-dir the daemon makes is its own too; one that exists is the
// user's (a team's shared folder, the home folder) and keeps its mode, said
// once when others can reach it: only the daemon's files in it are private.
void make_own_folders_private(const Args& args) {
  try {
    for (const fs::path& folder : {files::global_dir(), files::app_data_dir()}) files::make_private_folder(folder);
    if (args.data_dir) {
      const fs::path data(*args.data_dir);
      files::make_folder_private_if_new(data);
      struct stat st {};
      if (::stat(data.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
        lg().warn(
            "The data folder {} is open to others (mode {:04o}): it keeps its mode, and the daemon's files in "
            "it are the user's alone",
            text::quoted(data.string()), st.st_mode & 07777);
    }
  } catch (const std::system_error& e) {
    throw std::runtime_error(fmt::format("Cannot make the daemon's folder private: {}", e.what()));
  }
}

// What a killed run left running in its children's process groups (a model
// tool's MCP servers, a dev server holding a port) is ended before anything
// binds or starts a child; from here on every child's group is recorded in
// the data folder for the next start. A failure only costs that record.
void end_leftover_children(const Args& args) {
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
}

// --- open the stores ---
//
// The orchestration database, the state database and the search index are
// files of their own with nothing shared: each is opened on a thread of its
// own while the steps between run here, and start-up goes on with each once
// it is needed, in a fixed order (so their log lines and the first failure
// reported are always the same). Making them one after the other added up
// their syncs on a first start. They begin before the token, which waits on
// a first start for the crypto library to be ready; their log lines come
// after it.

// The stores while they open. A future of std::async waits for its thread
// when it goes away: when a step fails, start-up ends only after every
// opening has ended.
struct StoreOpenings {
  std::optional<fs::path> orchestration_file;  // absent: the default place
  std::future<std::shared_ptr<persistence::OrchestrationDb>> orchestration;
  std::future<std::shared_ptr<database::StateDatabase>> state_db;
  // made empty before the search engine, whose symbol back end reads it
  std::shared_ptr<repo_indexer::RepoIndexTable> repo_index_table;
  std::future<std::shared_ptr<search::SearchEngine>> search;
};

// The search engine: the hosted service when CORVANTA_SEARCH_CLOUD_URL holds
// valid Unicode (the empty text included), else the local index in
// search_index beside state.db, retried once after a second. The index moves
// a damaged or foreign index aside by itself, so only a writer lock that
// another live daemon still holds stops start-up.
std::future<std::shared_ptr<search::SearchEngine>> begin_opening_search(
    const std::shared_ptr<repo_indexer::RepoIndexTable>& repo_index_table) {
  if (auto cloud_url = text::utf8_env("CORVANTA_SEARCH_CLOUD_URL")) {
    std::promise<std::shared_ptr<search::SearchEngine>> made;
    made.set_value(
        search::create_cloud_search_engine(*cloud_url, text::utf8_env("CORVANTA_SEARCH_CLOUD_TOKEN").value_or("")));
    return made.get_future();
  }
  return std::async(std::launch::async, [symbols = repo_indexer::symbol_source(repo_index_table)] {
    const fs::path index_folder = database::StateDatabase::default_path().parent_path() / "search_index";
    // the writer lock is taken here; the index check runs once the
    // listeners accept, and a search waits for it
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

// How long the orchestration database's pool waits for a connection, opening
// included: CORVANTA_ORCHESTRATION_DB_TIMEOUT_SECS when it is whole seconds
// above zero, else the default.
std::uint64_t orchestration_wait_secs(std::uint64_t fallback) {
  constexpr const char* kVariable = "CORVANTA_ORCHESTRATION_DB_TIMEOUT_SECS";
  const auto setting = text::env_whole_number(kVariable, 1, UINT64_MAX);
  if (setting.rejected) lg().warn("Ignoring {}='{}': expected whole seconds above zero", kVariable, *setting.rejected);
  return setting.value.value_or(fallback);
}

// Begins opening the orchestration database (placed by --data-dir) and
// its migrations, the state database and the search engine; any error of
// theirs ends start-up when finish_opening_stores meets it.
StoreOpenings begin_opening_stores(const Args& args) {
  StoreOpenings opening;
  persistence::OrchestrationDbConfig orchestration_config;
  if (args.data_dir) orchestration_config.db_path = fs::path(*args.data_dir) / "corvanta.db";
  orchestration_config.connection_timeout_secs = orchestration_wait_secs(orchestration_config.connection_timeout_secs);
  opening.orchestration_file = orchestration_config.db_path;
  opening.orchestration = std::async(std::launch::async, [config = std::move(orchestration_config)]() mutable {
    auto db = std::make_shared<persistence::OrchestrationDb>(persistence::open_orchestration_db(std::move(config)));
    persistence::migrate_orchestration_db(*db);
    return db;
  });
  opening.state_db = std::async(std::launch::async, [] {
    try {
      return database::open(database::StateDatabase::default_path());
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("Failed to open state database: {}", e.what()));
    }
  });
  opening.repo_index_table = std::make_shared<repo_indexer::RepoIndexTable>();
  opening.search = begin_opening_search(opening.repo_index_table);
  return opening;
}

// The local token and the JWT secret the servers check; any error ends
// start-up.
struct Credentials {
  std::string local_token;
  std::shared_ptr<const auth::AuthConfig> auth_config;
};

Credentials load_credentials(const Args& args) {
  Credentials credentials;
  credentials.local_token = auth::load_or_create_local_token();
  std::string jwt_secret = auth::load_or_create_jwt_secret();
  if (args.auth_token) {
    // --auth-token stands in for the token file for this run; the file is
    // left as it is (a blank token was refused with the command line)
    credentials.local_token = *args.auth_token;
    log::logger("corvanta_daemon::auth").info("Using the local token given by --auth-token");
  }
  credentials.auth_config = std::make_shared<const auth::AuthConfig>(
      auth::AuthConfig{credentials.local_token, jwt_secret, auth::leeway_from_environment()});
  log::logger("corvanta_daemon").info("Local token available (length: {})", credentials.local_token.size());
  return credentials;
}

// Where the orchestration database is, said after the token's lines though
// its opening began before them.
void say_where_the_database_is(const StoreOpenings& opening) {
  if (opening.orchestration_file) {
    lg().info("Using database at: {}", opening.orchestration_file->string());
  } else {
    lg().info("Using default database location");
  }
}

// The files read at once: cost entries, project registry, project colours,
// provider and MCP configuration, each with its fallback.
struct Settings {
  std::shared_ptr<costs::CostTracker> cost_tracker;
  config::StartupFiles files;
  std::shared_ptr<corvanta::mcp::SharedMcpConfig> mcp_config;
};

Settings read_settings(const Args& args) {
  Settings settings;
  settings.cost_tracker =
      costs::make_cost_tracker(args.data_dir ? std::optional<fs::path>(*args.data_dir) : std::nullopt);
  settings.files = config::load_startup_files();
  settings.mcp_config = corvanta::mcp::init_mcp_config();
  return settings;
}

// The runtime's workers start while the stores still open: made before the
// command line was read, a thread per core held up the first log line (and
// `--help`) by the time it takes to make them, and nothing up to here runs
// on the runtime.
void start_workers(runtime::Runtime& rt) {
  try {
    rt.start();
  } catch (const std::exception&) {
    crash_report::panic("Failed building the Runtime");
  }
}

// The stores, opened and migrated.
struct Stores {
  std::shared_ptr<persistence::OrchestrationDb> orchestration_db;
  std::shared_ptr<database::StateDatabase> state_db;
  std::shared_ptr<repo_indexer::RepoIndexTable> repo_index_table;
  std::shared_ptr<search::SearchEngine> search_engine;
};

// Waits for each store in turn and repairs what the last run's end left
// half-done, before any turn or import can run.
Stores finish_opening_stores(StoreOpenings& opening, const Settings& settings) {
  Stores stores;
  stores.orchestration_db = opening.orchestration.get();
  lg().info("Persistence stores initialized");
  stores.state_db = opening.state_db.get();
  lg().info("State database initialized");
  if (git_runner::exec_restricted())
    lg().info(
        "git that reads a project, or changes one not trusted, may execute only git's own programs "
        "(and the user's own): the kernel holds it to them");
  else
    lg().warn(
        "This kernel cannot hold git to its own programs: a repository's settings are turned off one by one, "
        "and a repository whose settings cannot be read whole is not read");
  // No turn runs yet: a reply still marked partial was cut off by the end of
  // the last daemon, and is closed with the chat's error.
  handlers::chat::close_cut_off_replies(*stores.state_db);
  // An import in batches that a crash cut short is removed whole.
  try {
    if (const std::size_t removed = stores.state_db->remove_incomplete_chat_imports())
      lg().warn("Removed {} incomplete chat import(s)", removed);
  } catch (const std::exception& e) {
    lg().warn("Failed to remove incomplete chat imports: {}", e.what());
  }
  stores.repo_index_table = std::move(opening.repo_index_table);
  stores.search_engine = opening.search.get();
  {
    // the content search looks through the registered projects' folders
    auto registry = settings.files.project_registry->read();
    for (const auto& [id, project] : registry->projects) stores.search_engine->content()->set_root(id, project.path);
  }
  lg().info("Search engine initialized");
  return stores;
}

// --- make the clients ---
//
// The clients of the maker's services, and the read-only values of the
// local HTTP server and the handlers. None contacts a server.

struct Clients {
  std::shared_ptr<gateway::GatewayClient> gateway_client;
  std::shared_ptr<gateway::GatewayCatalogue> gateway_models;
  std::shared_ptr<sync::SyncManager> sync_manager;
  std::shared_ptr<comms::CommsManager> comms_manager;
  fs::path vault_folder;
  std::shared_ptr<credentials::CredentialStore> credential_store;
  std::chrono::seconds scan_clone_time_limit{};
  std::shared_ptr<gateway_requests::Webhooks> webhooks;
  std::shared_ptr<const http::Client> http_client;
  std::shared_ptr<deploy::DeployManager> deploy_manager;
  std::shared_ptr<toolbox::ToolboxRegistry> toolbox_registry;
  std::shared_ptr<kid_protections::KidProtections> kid_cells;
  std::shared_ptr<const std::set<std::string>> admin_emails;
  std::optional<std::string> github_webhook_secret;
};

// The plugin security scan's clone time limit: CORVANTA_SCAN_CLONE_TIMEOUT_SECS
// when it is a positive whole number, else 5 minutes.
std::chrono::seconds scan_time_limit_from_environment() {
  const auto setting = text::env_whole_number("CORVANTA_SCAN_CLONE_TIMEOUT_SECS", 1, 24 * 3600);
  if (setting.rejected) {
    lg().warn("Ignoring CORVANTA_SCAN_CLONE_TIMEOUT_SECS='{}': expected whole seconds from 1 to 86400",
              *setting.rejected);
  }
  return std::chrono::seconds(setting.value.value_or(300));
}

Clients make_clients(database::StateDatabase& state_db) {
  Clients clients;
  // The gateway client (CORVANTA_GATEWAY_URL, CORVANTA_GATEWAY_TOKEN) and
  // its empty model catalogue.
  clients.gateway_client = gateway::GatewayClient::from_environment();
  clients.gateway_models = std::make_shared<gateway::GatewayCatalogue>(std::make_shared<gateway::GatewayModelCache>());
  // The cloud-sync manager (SyncManager), this device's id kept in the
  // settings.
  clients.sync_manager = sync::start_sync_manager(&state_db);
  // The comms relay (CommsRelay) with its OfflineBuffer from
  // comms_offline_queue.json; none when the queue cannot be read.
  clients.comms_manager = comms::start_comms();
  // The vault: only paths here, so nothing about it can fail at start-up;
  // its files are read when a request needs them.
  try {
    clients.vault_folder = files::global_dir();
  } catch (const std::system_error&) {
    clients.vault_folder = ".corvanta";  // no home folder: beside the working folder
  }
  clients.credential_store = credentials::open_file_store(clients.vault_folder);
  clients.scan_clone_time_limit = scan_time_limit_from_environment();
  // The webhooks component, and the shared default HTTP client of the cost
  // sync and the credit balance.
  clients.webhooks = std::make_shared<gateway_requests::Webhooks>();
  clients.http_client = std::make_shared<const http::Client>();
  // The deployment manager and the deploy history it reads; a history that
  // does not read is logged and left empty.
  clients.deploy_manager = deploy::DeployManager::from_environment();
  // The toolbox registry (built-in entries and the custom entries of
  // toolbox_registry.json).
  clients.toolbox_registry = toolbox::load_registry();
  // DNS policy mode and client: backend calls resolve names through a
  // filtering resolver, malware protection until a kid account says
  // otherwise.
  lg().info("[dns] Policy: {}", kid_protections::kMalwareProtectionName);
  clients.kid_cells = std::make_shared<kid_protections::KidProtections>(
      kid_protections::build_policy_client(kid_protections::kDnsPolicyMalwareProtection));
  // The administrator e-mail set and the GitHub webhook secret.
  clients.admin_emails = std::make_shared<const std::set<std::string>>(gateway_requests::admin_emails_from_env());
  clients.github_webhook_secret = gateway_requests::github_webhook_secret_from_env();
  return clients;
}

// --- wire the handlers ---
//
// The shared state every handler reads, made from the stores and the
// clients, then the parts that depend on them.

// The shared state from everything made so far, the stores' own tables on
// the orchestration database. The event channel (1,024 events) and the
// replay log EventBus (1,000 entries) are made with it, which carries them.
std::shared_ptr<DaemonState> make_state(runtime::Runtime& rt, const Credentials& credentials, Stores& stores,
                                        Clients& clients, Settings& settings) {
  auto state = std::make_shared<DaemonState>();
  state->auth_config = credentials.auth_config;
  // chat turns run as background tasks of the runtime (handlers/chat)
  state->turn_context = &rt.context();
  state->dev_servers = std::make_shared<dev_server::DevServerManager>(rt.context());
  state->deploy_manager = std::move(clients.deploy_manager);
  state->cloud_relay =
      cloud_relay::CloudRelay::create(rt.context(), state->event_bus, cloud_relay::RelayOptions::from_environment());
  state->cloud_start_lock = std::make_shared<runtime::AsyncMutex>();
  state->build_registry = std::make_shared<handlers::build::BuildRegistry>();
  state->pty_manager = std::make_shared<pty_manager::PtyManager>(
      rt.context(), [bus = state->event_bus](std::vector<protocol::WsEvent> e) { bus->publish_all(std::move(e)); },
      state->event_bus->gauges());
  state->job_events = std::make_shared<reviewer::JobEventHub>();
  state->bot_sessions = sidekick_bots::make_bot_sessions();
  state->dap_manager = std::make_shared<dap_manager::DapManager>(
      rt.context(), [bus = state->event_bus](protocol::WsEvent e) { bus->publish(std::move(e)); });
  state->project_registry = std::move(settings.files.project_registry);
  state->project_colors = std::move(settings.files.project_colors);
  state->provider_config = std::move(settings.files.provider_config);
  state->mcp_config = std::move(settings.mcp_config);
  state->toolbox_registry = std::move(clients.toolbox_registry);
  state->state_db = std::move(stores.state_db);
  state->orchestration_db = stores.orchestration_db;
  sidekick_bots::stop_bots_left_running(*state);
  state->session_store = std::make_shared<persistence::SessionStore>(*stores.orchestration_db);
  state->task_store = std::make_shared<persistence::task_store::SqliteTaskStore>(*stores.orchestration_db);
  // one lock set for the daemon's task changes and the orchestrator's task tools
  state->task_locks = state->task_store->locks();
  state->changelog_store = std::make_shared<persistence::ChangelogStore>(*stores.orchestration_db);
  // each entry is found by search as soon as it is written, not only by the
  // next start's catch-up; the index writes off the writer's thread
  if (stores.search_engine) {
    state->changelog_store->follow([engine = std::weak_ptr<search::SearchEngine>(stores.search_engine)](
                                       const persistence::ChangelogRecord& entry) {
      auto index = engine.lock();
      if (!index) return;
      try {
        runtime::blocking_pool().submit([index, doc = search::changelog_document(entry)] { index->index_document(doc); });
      } catch (const std::exception& e) {
        lg().debug("Changelog entry {} is not indexed: {}", entry.id, e.what());
      }
    });
  }
  state->checkpoint_store = std::make_shared<persistence::checkpoint_store::CheckpointStore>(*stores.orchestration_db);
  state->gateway_client = std::move(clients.gateway_client);
  state->gateway_models = std::move(clients.gateway_models);
  state->http_client = std::move(clients.http_client);
  state->webhooks = std::move(clients.webhooks);
  state->comms = std::move(clients.comms_manager);
  if (state->comms) {
    // a queued message the service refused for good is told, never counted as delivered
    state->comms->on_lost([bus = state->event_bus](const comms::QueuedRequest& q, const std::string& why) {
      const json::Value* content = q.body.find("content");
      bus->publish(
          protocol::WsEvent{{protocol::EventKind::CommsMessageLost,
                             protocol::CommsMessageLostData{
                                 q.id, q.path, content != nullptr && content->is_string() ? content->as_string() : "",
                                 q.created_at, why}}});
    });
  }
  state->sync_manager = std::move(clients.sync_manager);
  state->admin_emails = std::move(clients.admin_emails);
  state->github_webhook_secret = std::move(clients.github_webhook_secret);
  state->credential_store = std::move(clients.credential_store);
  state->vault_metadata_path = clients.vault_folder / "vault-metadata.json";
  state->scan_clone_time_limit = clients.scan_clone_time_limit;
  state->repo_index_table = std::move(stores.repo_index_table);
  state->repo_map_registry = std::make_shared<context::repo_map::RepoMapRegistry>();
  state->search_engine = stores.search_engine;
  state->task_worktrees = std::make_shared<handlers::git::TaskWorktreeRegistry>();
  state->clone_operations = std::make_shared<handlers::blueprints::CloneOperations>();
  // every git of the daemon asks the project registry whether its project
  // is trusted, once per repository it opens
  git_runner::set_trust_source([weak = std::weak_ptr<DaemonState>(state)](const std::filesystem::path& folder) {
    const auto held = weak.lock();
    return held ? handlers::git::trust_answer(held.get(), folder) : git_runner::TrustAnswer{};
  });
  return state;
}

// Test flows: runs a stopped daemon left "running" are closed first, so no
// row claims a run that nothing will ever finish.
void add_test_flows(runtime::Runtime& rt, DaemonState& state, const Stores& stores) {
  state.testflow_store = std::make_shared<persistence::testflow_store::TestFlowStore>(stores.orchestration_db);
  try {
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (const std::size_t closed = state.testflow_store->close_stale_runs(now); closed > 0) {
      log::logger("corvanta_daemon::testflow_manager").info("Closed {} flow runs left running as cancelled", closed);
    }
  } catch (const std::exception& e) {
    log::logger("corvanta_daemon::testflow_manager").warn("Failed to close stale flow runs: {}", e.what());
  }
  testflow_manager::ManagerParts parts;
  parts.events = state.event_bus;
  parts.store = state.testflow_store;
  parts.search = stores.search_engine;
  parts.runtime = &rt.context();
  parts.shutdown = *state.shutdown_token;
  state.testflow_manager = std::make_shared<testflow_manager::TestFlowManager>(std::move(parts));
}

// The costs, and what the last run saved of the active tasks and the prompt
// library; then the secret values that no event may show, redacted on the
// bus from the first event on (requests that change one gather them again).
void add_saved_work(DaemonState& state, Settings& settings) {
  state.cost_tracker = std::move(settings.cost_tracker);
  state.budget_enforcer = std::make_shared<costs::BudgetEnforcer>();
  state.cloud_billing_cache = std::make_shared<costs::CloudBillingCache>();
  // The active task of each chat session, as the last run left it; without
  // a home folder nothing is read or written.
  try {
    handlers::tasks::load_active_tasks(*state.active_tasks, files::global_dir() / "active_tasks.json");
  } catch (const std::system_error&) {
  }
  state.memory_store = std::make_shared<memory::MemoryStore>();
  // The prompt library as the last run saved it; without a home folder it
  // stays in memory only.
  try {
    state.prompt_library->open(files::global_dir() / prompts::PromptLibrary::kFileName);
  } catch (const std::exception& e) {
    lg().warn("The prompt library is kept in memory only: {}", e.what());
  }
  state.design_analyzer = std::make_shared<design_analyzer::DesignAnalyzer>(design_analyzer::default_designs_dir());
  handlers::chat::refresh_redaction_values(state);
  state.event_bus->set_redactor(handlers::chat::event_redactor(state.redaction_values));
}

// The account's limits as they are when asked: a kid account's, else none.
std::function<agent::chat_orchestrator::ToolLimits()> account_limits(
    std::shared_ptr<kid_protections::KidProtections> cells) {
  return [cells = std::move(cells)] { return kid_protections::account_tool_limits(cells.get()); };
}

// The agent dispatcher with the worker behind it; runs and their
// supervisors go on the runtime.
void add_agent_dispatcher(runtime::Runtime& rt, DaemonState& state, const Stores& stores,
                          std::shared_ptr<kid_protections::KidProtections> kid_cells) {
  auto worker = std::make_shared<agent_worker::WorkerContext>();
  worker->db = stores.orchestration_db;
  worker->records = handlers::tasks::task_records(state);
  worker->providers = state.provider_config;
  worker->state_db = state.state_db;
  worker->projects = state.project_registry;
  worker->events = state.event_bus;
  // every agent run holds the account's limits, whoever started it
  worker->account_limits = account_limits(std::move(kid_cells));
  auto deps = agent_worker::make_worker_deps(std::move(worker));
  state.agent_dispatcher = std::make_shared<agent_dispatcher::AgentDispatcher>(rt.context(), deps);
  deps->dispatcher = state.agent_dispatcher;
}

// The agents' and the chat's registries, the chat's rails, presence and the
// cron scheduler. Presence starts empty; the cron scheduler gets the bots'
// jobs and its first tick when the background work starts.
void add_agents_and_chat(DaemonState& state, Clients& clients) {
  state.mission_sessions = std::make_shared<handlers::mission_control::MissionSessions>();
  state.task_tracker = std::make_shared<agent::task_tracker::TaskTracker>();
  state.swarm_spawn_limit = std::make_shared<runtime::Semaphore>(5);
  state.autopilot_registry = std::make_shared<handlers::autopilot::AutopilotRegistry>(
      handlers::autopilot::orchestrator_turn_runner(state.state_db, account_limits(clients.kid_cells)));
  state.provider_breakers = std::make_shared<handlers::chat::ProviderBreakers>();
  state.pending_requests = std::make_shared<handlers::chat::PendingRequests>();
  state.memory_extractions = std::make_shared<handlers::chat::MemoryExtractionRuns>();
  state.review_sessions = std::make_shared<handlers::github::ReviewSessions>();
  state.kid_protections = std::move(clients.kid_cells);
  handlers::chat::install_chat_rails(handlers::chat::hooks());
  state.session_presence = std::make_shared<messaging::SessionPresence>(messaging::PresenceLimits::from_environment());
  state.cron_scheduler = std::make_shared<cron_scheduler::CronScheduler>(state.state_db, state.event_bus,
                                                                         std::make_shared<runtime::SystemClock>());
}

std::shared_ptr<DaemonState> wire_handlers(runtime::Runtime& rt, const Credentials& credentials, Stores& stores,
                                           Clients& clients, Settings& settings) {
  auto state = make_state(rt, credentials, stores, clients, settings);
  add_test_flows(rt, *state, stores);
  add_saved_work(*state, settings);
  add_agent_dispatcher(rt, *state, stores, clients.kid_cells);
  add_agents_and_chat(*state, clients);
  return state;
}

// What the last run saved comes back before the first connection: the
// budget state (with the cost budget kept by SetBudgetConfig), then its
// persistence every 300 s, the first pass at once; a stored kid or student
// profile brings its filter and DNS policy back.
void restore_saved_state(const std::shared_ptr<DaemonState>& state) {
  costs::restore_costs_state(*state->cost_tracker, *state->budget_enforcer, *state->state_db);
  costs::start_budget_persistence(state->budget_enforcer, state->state_db, *state->shutdown_token);
  kid_protections::restore_kid_protections(*state);
}

// The swarm follows the daemon-wide task tracker until shutdown; its runs'
// reports go where every supervised agent's go.
void start_swarm(runtime::Runtime& rt, DaemonState& state) {
  swarm_orchestrator::Swarm swarm;
  swarm.tracker = state.task_tracker;
  // the board's tasks are the ones whose completions release others
  swarm.board = [store = state.task_store] {
    return store ? store->list_tasks() : std::vector<agent::task_tracker::Task>{};
  };
  swarm.dispatcher = state.agent_dispatcher;
  swarm.events = state.event_bus;
  swarm.spawn_limit = state.swarm_spawn_limit;
  swarm.shutdown = state.shutdown_token->child();
  swarm.forward = [s = handlers::agents::supervision(state)](const std::string& agent_id,
                                                             std::vector<agent_dispatcher::AgentReport> reports) {
    handlers::agents::forward_reports(s, agent_id, std::move(reports));
  };
  swarm_orchestrator::start_swarm_orchestrator(rt.context(), std::move(swarm));
}

// What a crash of the last run left in the registered projects: the lock
// files of a git of the checkpoint store killed mid-way (every later
// checkpoint would fail on them), then the temporary files of cut atomic
// writes (git status lists them, and a commit of everything would take
// them). The children of the last run were ended before this.
void clear_crash_leftovers(const DaemonState& state) {
  std::vector<std::string> folders;
  for (const auto& [id, project] : state.project_registry->read()->projects) folders.push_back(project.path);
  if (folders.empty()) return;
  // the locks before the first client can ask for a checkpoint: a walk of
  // each store's .git without its objects is short
  for (const std::string& folder : folders) {
    for (const std::string& rel : agent::checkpoints::remove_stale_store_locks(folder))
      lg().warn("Removed {} that a stopped git left in the checkpoint store of {}", text::quoted_path(fs::path(rel)),
                text::quoted_path(fs::path(folder)));
  }
  runtime::blocking_pool().submit([folders = std::move(folders)] {
    for (const std::string& folder : folders) {
      try {
        const files::ProjectRoot root{fs::path(folder)};
        for (const std::string& rel : files::remove_stale_temporaries_beneath(root))
          lg().warn("Removed {}, left by a write that was cut short", text::quoted_path(root.path() / rel));
      } catch (const std::exception& e) {
        lg().debug("No sweep of {}: {}", text::quoted_path(fs::path(folder)), e.what());
      }
    }
  });
}

// The background work, started by its subsystems in this order: the sweep
// of crash leftovers, the cron scheduler's tick (the first at once) over the
// jobs of the bots' schedules, the swarm, the parental-control sync (its
// first pass at once) and the speech engine's set-up, whose end nobody
// waits for: the server listens meanwhile and speech reports "loading"
// until it ends.
void start_background_work(runtime::Runtime& rt, const std::shared_ptr<DaemonState>& state) {
  clear_crash_leftovers(*state);
  sidekick_bots::register_bot_schedules(*state);
  state->cron_scheduler->start(rt.context(), state->shutdown_token->child());
  start_swarm(rt, *state);
  kid_protections::start_parent_control_sync(rt.context(), state);
  state->tts_engine = std::make_shared<tts::TtsEngineSlot>();
  main::spawn_tts_setup(state->tts_engine, state->event_bus, state->shutdown_token);
}

// --- start the servers ---

// Where the two servers listen.
struct ListenAddresses {
  SocketAddress ws;
  SocketAddress health;
};

// The WebSocket address, then the health address; the health port defaults
// to the next one, and 65535 has none.
ListenAddresses listen_addresses(const Args& args) {
  const auto ws_address = parse_socket_address(fmt::format("{}:{}", args.host, args.port));
  if (!ws_address) throw std::runtime_error("invalid socket address syntax");
  if (!args.health_port && args.port == 65535) {
    throw std::runtime_error("the WebSocket port 65535 leaves no port for the health server: give --health-port");
  }
  // With --port 0 (any free port) the health server takes any free port too:
  // port 1 is no neighbour of an unknown one.
  const std::uint16_t health_port =
      args.health_port.value_or(args.port == 0 ? std::uint16_t{0} : static_cast<std::uint16_t>(args.port + 1));
  const auto health_address = parse_socket_address(fmt::format("{}:{}", args.host, health_port));
  if (!health_address) throw std::runtime_error("invalid socket address syntax");
  return ListenAddresses{*ws_address, *health_address};
}

// The health server's state; its uptime counts from here.
std::shared_ptr<health::HealthState> make_health_state(const Args& args, const Credentials& credentials,
                                                       const ListenAddresses& addresses,
                                                       const std::shared_ptr<DaemonState>& state) {
  lg().info("Health server binding to {}", addresses.health.text());
  auto health_state = std::make_shared<health::HealthState>(credentials.local_token, addresses.health.text());
  health_state->local_token_given = args.auth_token.has_value();
  health_state->daemon = std::make_shared<const health::DaemonLink>(daemon_link(state));
  return health_state;
}

// The search file watcher and the index check, which the stop ends before
// the search index closes. A start-up that fails after them ends the check
// with the stop token too, rather than waiting out its delay.
struct Watchers {
  Watchers() = default;
  Watchers(Watchers&&) = default;
  Watchers& operator=(Watchers&&) = delete;
  ~Watchers() {
    if (stop) stop->cancel();
  }

  std::shared_ptr<const runtime::CancellationToken> stop;
  std::unique_ptr<search::SearchWatcher> search;
  std::future<void> index_check;
};

// The search file watcher over ~/.corvanta/plans, changelog and flows (a
// watcher that does not start only costs the updates), the index check two
// seconds later (a rebuild when it is empty), and the trigger-file watcher
// over ~/.corvanta/triggers, until shutdown.
Watchers watch_files(runtime::Runtime& rt, const std::shared_ptr<DaemonState>& state,
                     const std::shared_ptr<search::SearchEngine>& search_engine) {
  Watchers watchers;
  try {
    watchers.search = search::start_search_watcher(std::shared_ptr<const search::SearchEngine>(search_engine),
                                                   search::default_watched_folders());
    lg().info("Search file watcher started");
  } catch (const std::exception& e) {
    lg().warn("Failed to start search file watcher: {}", e.what());
  }
  watchers.stop = state->shutdown_token;
  watchers.index_check = search::spawn_index_check(state, search::plan_store_lister(), std::chrono::seconds(2));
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
  return watchers;
}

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

// SIGTERM and SIGINT, taken before the servers listen: a client that finds
// the port open may stop the daemon at once, and the signal must then end
// it through the final wait (status 0), not by the default action.
class StopSignals {
 public:
  explicit StopSignals(asio::io_context& io) {
    try {
      signals_.emplace(io, SIGTERM, SIGINT);
    } catch (const std::exception&) {
      crash_report::panic("Failed to register SIGTERM handler");
    }
    signals_->async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      lg().info("Shutdown signal received — exiting");
      outcome->finish(std::nullopt);
    });
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // shared with the shutdown requests' threads, which may outlive the wait
  const std::shared_ptr<WaitOutcome> outcome = std::make_shared<WaitOutcome>();

 private:
  std::optional<asio::signal_set> signals_;
};

// The two listeners, and the search index check that ends with them.
struct Servers {
  std::unique_ptr<ws_server::WsServer> ws;
  std::unique_ptr<health::HealthServer> health;
  std::future<void> search_checked;
};

// Binds the WebSocket server and the health server (a port that is taken
// ends start-up naming the address), then serves. The files written at
// start-up are synced once the listeners accept; the search index check,
// begun with the engine, ends after that, and fails as the engine's start
// would have: the daemon ends.
Servers start_servers(asio::io_context& io, const ListenAddresses& addresses, const Credentials& credentials,
                      const std::shared_ptr<DaemonState>& state,
                      const std::shared_ptr<health::HealthState>& health_state,
                      const std::shared_ptr<search::SearchEngine>& search_engine, files::DeferredSyncs& startup_syncs,
                      WaitOutcome& outcome) {
  Servers servers;
  const SocketAddress& ws_address = addresses.ws;
  const SocketAddress& health_address = addresses.health;
  try {
    servers.ws = std::make_unique<ws_server::WsServer>(io, ws_address.ip, ws_address.port, credentials.auth_config,
                                                       state, ws_server::Router{}, ws_server::limits_from_environment());
  } catch (const std::system_error& e) {
    lg().error("WebSocket server error: {}", e.code().message());
    throw std::runtime_error(fmt::format("cannot listen on {}: {}", ws_address.text(), e.code().message()));
  }
  try {
    servers.health = std::make_unique<health::HealthServer>(io, health_address.ip, health_address.port, health_state);
  } catch (const std::exception& e) {
    lg().error("Health server error: {}", e.what());
    throw std::runtime_error(fmt::format("cannot listen on {}: {}", health_address.text(), e.what()));
  }
  // the bound port, which differs from the one asked for with --port 0
  state->ws_port = servers.ws->port();
  state->sign_in_callback = fmt::format(
      "http://{}/oauth-callback", SocketAddress{health_address.ip, servers.health->port(), health_address.v6}.text());
  lg().info("WebSocket server listening on ws://{}",
            SocketAddress{ws_address.ip, servers.ws->port(), ws_address.v6}.text());
  servers.ws->start();
  servers.health->start();
  try {
    startup_syncs.sync();
  } catch (const std::system_error& e) {
    lg().warn("Files written at start-up are not synced to disk: {}", e.what());
  }
  if (search_engine->fulltext()) {
    servers.search_checked = std::async(std::launch::async, [index = search_engine->fulltext(), &outcome] {
      try {
        index->wait_until_checked();
      } catch (const std::exception& e) {
        outcome.finish(fmt::format("Failed to create local search engine after retry: {}", e.what()));
      }
    });
  }
  return servers;
}

// --- wait for the stop, then end in order ---

// Stops the workers first so nothing runs while the listeners and the state
// go away. No event is sent; the search index commits what it holds, else
// the last 300 ms of indexing (bot and test-flow runs that no rebuild brings
// back) would be lost.
void shut_down(runtime::Runtime& rt, DaemonState& state, Watchers& watchers, search::SearchEngine& search_engine,
               Servers& servers) {
  state.shutdown_token->cancel();
  watchers.search.reset();
  // the index check holds the state, and with it every store: it sees the
  // token and ends before the index closes
  if (watchers.index_check.valid()) watchers.index_check.wait();
  search_engine.shutdown();
  // connections end while the workers still run: a coroutine left waiting on
  // the event channel when the io_context goes away cannot be torn down
  servers.ws->stop();
  servers.ws->wait_stopped(std::chrono::seconds(2));
  // the servers' exits are told by the runtime: stop them while it runs
  state.dev_servers->stop_all();
  state.pty_manager->close_all();
  state.dap_manager->stop_all();
  rt.stop();
  rt.join();
  // the turns stopped with the runtime: their replies are closed now, not
  // left streaming until the next start
  handlers::chat::close_cut_off_replies(*state.state_db);
  servers.health->stop();
}

// Every job of the blocking pool ends before the exit handlers and the
// static objects go (the TLS library's handler frees locks that a job
// starting an HTTP client still takes): the jobs have seen the stop token.
// One that does not end in time is left behind by leaving without them,
// with `error` said as main says it.
void end_blocking_jobs(const std::optional<std::string>& error) {
  if (runtime::blocking_pool().shutdown_for(std::chrono::seconds(3))) return;
  lg().warn("Blocking jobs still running after the stop — exiting without the exit handlers");
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stdout);
  if (error) std::fprintf(stderr, "Error: %s\n", error->c_str());
  std::fflush(stderr);
  std::_Exit(error ? 1 : 0);
}

}  // namespace

void run_daemon(runtime::Runtime& rt, int argc, char** argv) {
  // The crash reporter first: a fault in any later step must leave a report.
  crash_report::install();
  // Then the crash-reporting client, which checks SENTRY_DSN before anything
  // is logged. The guard lives as long as this routine: releasing it, on any
  // way out, ends the session as exited and flushes for at most 2 s.
  const crash_report::SentryGuard sentry = crash_report::start_sentry(crash_report::dsn_from_env());
  start_logging();
  // The command line; help and usage errors end the process here.
  const Args args = parse_args_or_exit(argc, argv);
  const std::future<void> crypto_ready = warm_up_crypto();
  lg().info("Starting Corvanta daemon v{}", CORVANTA_VERSION);
  lg().info("WebSocket: {}:{}", args.host, args.port);
  make_own_folders_private(args);
  end_leftover_children(args);
  // What start-up writes on this thread from here on (the token, the
  // secret, the MCP configuration and settings on a first start) is in
  // place at once and synced once the listeners accept: a first start
  // answers /health as soon as a warm one, and a client that reads the
  // token after that finds it.
  files::DeferredSyncs startup_syncs;

  // Open the stores: everything after reads or writes them. The slow
  // openings begin first, each on a thread of its own, while the token, the
  // settings and the runtime's workers are made here.
  StoreOpenings opening = begin_opening_stores(args);
  const Credentials credentials = load_credentials(args);
  say_where_the_database_is(opening);
  Settings settings = read_settings(args);
  start_workers(rt);
  Stores stores = finish_opening_stores(opening, settings);

  // Make the clients, before the shared state that holds them; none
  // contacts a server, so none can hold up start-up.
  Clients clients = make_clients(*stores.state_db);

  // Wire the handlers, bring back what the last run saved and start the
  // background work: the first connection finds all of it in place.
  const std::shared_ptr<DaemonState> state = wire_handlers(rt, credentials, stores, clients, settings);
  restore_saved_state(state);
  start_background_work(rt, state);
  // From here on the background work runs, jobs of the blocking pool among
  // them (the speech set-up's download): a step below that fails (an
  // address that does not parse, a port taken) stops them as a stop does,
  // before its error reaches main and the exit handlers. (The stop's own
  // error passes there too, with all of that done already.)
  try {
    // Start the servers, last: a client that connects finds all of the above.
    const ListenAddresses addresses = listen_addresses(args);
    const std::shared_ptr<health::HealthState> health_state = make_health_state(args, credentials, addresses, state);
    Watchers watchers = watch_files(rt, state, stores.search_engine);
    StopSignals stop(rt.context());
    // The Shutdown request and /shutdown end the daemon through the same stop
    // as a signal, once their answer had its 100 ms: the stores close after
    // the work that uses them, and nothing is left for the next start to
    // recover.
    state->exit_process = [outcome = stop.outcome] { outcome->finish(std::nullopt); };
    health_state->exit_process = state->exit_process;
    Servers servers = start_servers(rt.context(), addresses, credentials, state, health_state, stores.search_engine,
                                    startup_syncs, *stop.outcome);

    // Wait for the stop (a signal, a shutdown request, or a server that
    // failed), then end in order.
    const std::optional<std::string> error = stop.outcome->wait();
    shut_down(rt, *state, watchers, *stores.search_engine, servers);
    end_blocking_jobs(error);
    if (error) throw std::runtime_error(*error);
  } catch (const std::exception& e) {
    state->shutdown_token->cancel();
    rt.stop();
    rt.join();
    end_blocking_jobs(std::string(e.what()));
    throw;
  }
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
