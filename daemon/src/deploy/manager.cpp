// The deploy manager: platforms, settings, the job table and the history
// file.

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "corvanta/config/startup.h"
#include "corvanta/files/files.h"
#include "corvanta/http/client.h"
#include "corvanta/json/file.h"
#include "corvanta/json/write.h"
#include "corvanta/log/log.h"
#include "corvanta/runtime/cancellation.h"
#include "corvanta/text/unicode_case.h"
#include "corvanta/text/utf8.h"
#include "deploy/deploy.h"
#include "deploy/history_records.h"
#include "deploy/providers.h"

namespace corvanta::daemon::deploy {

namespace fs = std::filesystem;

namespace {

spdlog::logger& lg() { return log::logger("corvanta_daemon::deploy"); }

constexpr std::string_view canonical_names[] = {"vercel", "netlify", "cloudflare", "railway",
                                                "flyio",  "render",  "docker"};

struct PlatformText {
  std::string_view text;
  DeployPlatform platform;
};
constexpr PlatformText accepted_texts[] = {
    {"vercel", DeployPlatform::Vercel},         {"netlify", DeployPlatform::Netlify},
    {"cloudflare", DeployPlatform::Cloudflare}, {"cloudflare_pages", DeployPlatform::Cloudflare},
    {"railway", DeployPlatform::Railway},       {"fly", DeployPlatform::FlyIo},
    {"flyio", DeployPlatform::FlyIo},           {"fly_io", DeployPlatform::FlyIo},
    {"render", DeployPlatform::Render},         {"docker", DeployPlatform::Docker},
    {"custom", DeployPlatform::Docker},         {"vps", DeployPlatform::Docker},
};

std::uint64_t number_setting(const char* variable, std::uint64_t fallback) {
  const auto text = text::utf8_env(variable);
  if (!text || text->empty()) return fallback;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc{} || end != text->data() + text->size() || n == 0) return fallback;
  return n;
}

std::string url_setting(const char* variable, std::string fallback) {
  std::string value = text::utf8_env(variable).value_or(std::string());
  if (value.empty()) value = std::move(fallback);
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

// The providers by platform, in DeployPlatform order; a platform without
// one here is refused until its provider is added.
using ProviderMaker = std::unique_ptr<DeployProvider> (*)(std::shared_ptr<const http::Client>, const DeploySettings&);
constexpr ProviderMaker provider_makers[] = {
    make_vercel_provider, make_netlify_provider, make_cloudflare_provider, make_railway_provider,
    make_flyio_provider,  make_render_provider,  make_docker_provider,
};
static_assert(std::size(provider_makers) == std::size(canonical_names));

}  // namespace

std::string_view to_string(DeployPlatform p) { return canonical_names[static_cast<std::size_t>(p)]; }

DeployPlatform parse_deploy_platform(std::string_view text) {
  const std::string lower = text::to_lower(text);
  for (const auto& t : accepted_texts)
    if (t.text == lower) return t.platform;
  throw DeployError(fmt::format("Unknown platform: {}", lower));
}

bool is_terminal(DeployStatus s) {
  return s == DeployStatus::Ready || s == DeployStatus::Failed || s == DeployStatus::Cancelled;
}

DeploySettings DeploySettings::from_environment() {
  DeploySettings s;
  s.poll_interval =
      std::chrono::milliseconds(number_setting("CORVANTA_DEPLOY_POLL_INTERVAL_MS", s.poll_interval.count()));
  s.poll_count = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(number_setting("CORVANTA_DEPLOY_POLL_COUNT", s.poll_count), 1'000'000));
  s.history_max = number_setting("CORVANTA_DEPLOY_HISTORY_MAX", s.history_max);
  s.max_bytes = number_setting("CORVANTA_DEPLOY_MAX_BYTES", s.max_bytes);
  s.connect_timeout =
      std::chrono::seconds(number_setting("CORVANTA_DEPLOY_CONNECT_TIMEOUT_SECS", s.connect_timeout.count()));
  s.stall_timeout = std::chrono::seconds(number_setting("CORVANTA_DEPLOY_STALL_SECS", s.stall_timeout.count()));
  s.query_timeout =
      std::chrono::milliseconds(number_setting("CORVANTA_DEPLOY_QUERY_TIMEOUT_MS", s.query_timeout.count()));
  s.vercel_api_url = url_setting("CORVANTA_VERCEL_API_URL", s.vercel_api_url);
  s.netlify_api_url = url_setting("CORVANTA_NETLIFY_API_URL", s.netlify_api_url);
  s.cloudflare_api_url = url_setting("CORVANTA_CLOUDFLARE_API_URL", s.cloudflare_api_url);
  s.railway_api_url = url_setting("CORVANTA_RAILWAY_API_URL", s.railway_api_url);
  s.railway_registry = url_setting("CORVANTA_RAILWAY_REGISTRY", s.railway_registry);
  s.fly_api_url = url_setting("CORVANTA_FLY_API_URL", s.fly_api_url);
  s.fly_app_domain = url_setting("CORVANTA_FLY_APP_DOMAIN", s.fly_app_domain);
  s.fly_registry = url_setting("CORVANTA_FLY_REGISTRY", s.fly_registry);
  s.render_api_url = url_setting("CORVANTA_RENDER_API_URL", s.render_api_url);
  s.ssh_connect_timeout =
      std::chrono::seconds(number_setting("CORVANTA_DEPLOY_SSH_CONNECT_TIMEOUT_SECS", s.ssh_connect_timeout.count()));
  s.ssh_time_limit =
      std::chrono::seconds(number_setting("CORVANTA_DEPLOY_SSH_TIME_LIMIT_SECS", s.ssh_time_limit.count()));
  return s;
}

std::unique_ptr<DeployProvider> create_provider(std::shared_ptr<const http::Client> client, DeployPlatform platform,
                                                const DeploySettings& settings) {
  const ProviderMaker make = provider_makers[static_cast<std::size_t>(platform)];
  if (make == nullptr)
    throw DeployError(fmt::format("Deploying to {} is not available in this daemon", to_string(platform)));
  return make(std::move(client), settings);
}

bool read_deploy_job(const json::Value& v, DeployJob& out, json::fields::Failure& err) {
  if (!protocol::read_deploy_job_data(v, out, err.text)) return json::fields::failed_at(v, err);
  return true;
}

void write_deploy_job(std::string& out, const DeployJob& job) { protocol::write_deploy_job_data_object(out, job); }

std::optional<fs::path> deploy_history_path() {
  try {
    return files::global_dir() / "deploy_history.json";
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::vector<DeployJob> read_history(const fs::path& path) {
  std::optional<json::FileText> file;
  try {
    file = json::read_file_text(path);
  } catch (const std::system_error& e) {
    // what() names the path and the reason
    throw DeployError(fmt::format("Failed to read deploy history: {}", e.what()));
  }
  if (!file) return {};
  auto r = json::read_document(file->text,
                               [](const json::Value& v) { return json::fields::read_or_throw(v, read_history_file); });
  if (!r) throw DeployError("Failed to parse deploy history JSON");
  return std::move(r->entries);
}

DeployManager::DeployManager(std::optional<fs::path> history_path, DeploySettings settings)
    : settings_(std::move(settings)), history_path_(std::move(history_path)) {
  http::Settings client;
  client.follow_redirects = false;
  client.timeouts.connect = settings_.connect_timeout;
  // a platform that stops sending holds the call for this long at most;
  // a large upload that keeps moving is never cut
  client.timeouts.low_speed_time = settings_.stall_timeout;
  client.timeouts.low_speed_bytes = 1;
  client_ = std::make_shared<const http::Client>(std::move(client));
  factory_ = [client = client_, s = settings_](DeployPlatform p) { return create_provider(client, p, s); };
  if (!history_path_) {
    lg().warn("Cannot determine home directory: the deploy history is neither read nor written");
    return;
  }
  try {
    history_ = read_history(*history_path_);
  } catch (const DeployError& e) {
    lg().warn("Failed to load deploy history: {}", e.what());
    try {
      const fs::path aside = config::move_aside(*history_path_);
      lg().warn("The deploy history that failed to load was kept as {}", aside.string());
      unreadable_ = fmt::format("{}; the file was kept as {} and a new history starts", e.what(), aside.string());
    } catch (const std::exception& moved) {
      // saving over it would lose the entries it may still hold
      lg().error("Could not move {} aside ({}): the deploy history is not saved this run", history_path_->string(),
                 moved.what());
      unreadable_ = fmt::format("{}; it could not be moved aside and is not written this run", e.what());
      history_path_.reset();
    }
  }
}

DeployManager::~DeployManager() = default;

std::shared_ptr<DeployManager> DeployManager::from_environment() {
  return std::make_shared<DeployManager>(deploy_history_path(), DeploySettings::from_environment());
}

void DeployManager::set_provider_factory(ProviderFactory factory) {
  std::lock_guard lock(mutex_);
  factory_ = std::move(factory);
}

std::unique_ptr<DeployProvider> DeployManager::make_provider(DeployPlatform platform) const {
  ProviderFactory factory;
  {
    std::lock_guard lock(mutex_);
    factory = factory_;
  }
  return factory(platform);
}

void DeployManager::add_job(DeployJob job, runtime::CancellationToken token) {
  std::lock_guard lock(mutex_);
  std::string id = job.id;
  jobs_.insert_or_assign(std::move(id),
                         Job{std::move(job), std::make_shared<const runtime::CancellationToken>(std::move(token))});
}

std::optional<DeployJob> DeployManager::find_job(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second.record;
}

bool DeployManager::update_job(const std::string& id, const std::function<void(DeployJob&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second.cancelled_by_user) return false;
  change(it->second.record);
  return true;
}

bool DeployManager::cancelled_by_user(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  return it != jobs_.end() && it->second.cancelled_by_user;
}

void DeployManager::cancel_job(const std::string& id, const std::function<void(const DeployJob&)>& publish) {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) throw DeployError(fmt::format("Deploy job not found: {}", id));
  DeployJob& job = it->second.record;
  if (is_terminal(job.status))
    throw DeployError(fmt::format("Deploy {} is already in terminal state: {}", id, protocol::to_string(job.status)));
  job.status = DeployStatus::Cancelled;
  job.finished_at = std::chrono::system_clock::now();
  it->second.cancelled_by_user = true;
  it->second.token->cancel();
  // the record does not change after a cancel: it joins the history now,
  // before the event that a client lists the history on
  join_history(job);
  it->second.in_history = true;
  publish(job);
}

void DeployManager::join_history(const DeployJob& record) {
  history_.push_back(record);
  if (history_.size() > settings_.history_max)
    history_.erase(history_.begin(), history_.end() - static_cast<std::ptrdiff_t>(settings_.history_max));
}

void DeployManager::finish_job(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    if (!std::exchange(it->second.in_history, true)) join_history(it->second.record);
  }
  save_history();
}

void DeployManager::save_history() {
  if (!history_path_) return;
  // the snapshot is taken under the write lock: of two writers, the later
  // writes the newer list, whichever of them took the table lock first
  std::lock_guard write(write_mutex_);
  HistoryFile file;
  file.version = 1;
  {
    std::lock_guard lock(mutex_);
    file.entries = history_;
  }
  for (;;) {
    std::string compact;
    write_history_file_object(compact, file);
    try {
      files::write_atomic(*history_path_, json::pretty_text(compact), 0600);
      std::lock_guard lock(mutex_);
      unreadable_.reset();
      return;
    } catch (const std::system_error& e) {
      if (e.code() != files::ReadError::too_large || file.entries.empty()) {
        lg().warn("Failed to write deploy history: {}", e.what());
        return;
      }
      // a history that no start could read back loses everything: the
      // oldest tenth goes instead, here and in memory
      const std::size_t drop = std::max<std::size_t>(1, file.entries.size() / 10);
      lg().warn("The deploy history would not read back ({}): dropping its {} oldest entries", e.what(), drop);
      file.entries.erase(file.entries.begin(), file.entries.begin() + static_cast<std::ptrdiff_t>(drop));
      std::lock_guard lock(mutex_);
      history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(std::min(drop, history_.size())));
    }
  }
}

std::optional<std::string> DeployManager::unreadable() const {
  std::lock_guard lock(mutex_);
  return unreadable_;
}

std::vector<DeployJob> DeployManager::history(const std::optional<std::string>& project_id,
                                              std::optional<std::uint32_t> limit) const {
  std::vector<DeployJob> out;
  std::lock_guard lock(mutex_);
  for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
    if (limit && out.size() >= *limit) break;
    if (project_id && it->project_id != *project_id) continue;
    out.push_back(*it);
  }
  return out;
}

}  // namespace corvanta::daemon::deploy
