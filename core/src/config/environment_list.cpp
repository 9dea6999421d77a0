/*
 * Holds two tables fixed at compile time, one of environment variables and one of named tunable
 * settings, and hands them out read-only. Both sit in the unnamed namespace, so other code reaches
 * them through the two list functions or through the lookup, which searches the environment table
 * alone. Nothing here reads the environment or applies a setting: a row is a name, a default to
 * show and a meaning. The lookup is a binary search, so the name order of the environment table is
 * a rule it depends on. A compile-time check ties the log filter's row to the logger's own
 * default.
 */
#include "corvanta/config/environment_list.h"

#include <algorithm>
#include <array>

#include "corvanta/log/log.h"

namespace corvanta::config {
namespace {

// One entry a line, {"name", "default", "meaning"}: scripts/settings-table
// reads these lines as they stand. Kept in name order.
// one entry a line, as the settings table reads them
// clang-format off
constexpr std::array kEnvironment = {
    SettingEntry{"ALL_PROXY", "", "proxy for every outgoing HTTP request, when no HTTP_PROXY or HTTPS_PROXY names one (lower case too)"},
    SettingEntry{"ANTHROPIC_API_KEY", "", "key of Anthropic's Messages API, for the anthropic-api provider, bots and the code reviewer"},
    SettingEntry{"ANTHROPIC_BASE_URL", "https://api.anthropic.com", "origin of Anthropic's Messages API"},
    SettingEntry{"ANTHROPIC_KEY_PAGE_URL", "https://console.anthropic.com/settings/keys", "address named in the texts that ask for an Anthropic key"},
    SettingEntry{"CEREBRAS_API_KEY", "", "key of the Cerebras API"},
    SettingEntry{"CEREBRAS_BASE_URL", "https://api.cerebras.ai", "origin of the Cerebras API"},
    SettingEntry{"COMMS_API_URL", "https://comms.corvanta.dev", "base address of the comms service (the comms relay)"},
    SettingEntry{"CORVANTA_ADMIN_EMAILS", "", "comma-separated e-mail addresses treated as administrators of the gateway requests"},
    SettingEntry{"CORVANTA_API_CONNECT_TIMEOUT_SECS", "30", "seconds a provider API call may take to connect"},
    SettingEntry{"CORVANTA_API_MAX_BODY_BYTES", "67108864", "largest answer body of a provider API call (64 MiB)"},
    SettingEntry{"CORVANTA_APPROVAL_TIMEOUT_SECS", "600", "seconds a tool call waits for the user's approval before it counts as denied"},
    SettingEntry{"CORVANTA_AUTH_JWKS_URL", "https://auth.corvanta.dev/.well-known/jwks.json", "key set of the sign-in service, for the reviewer job stream's bearer tokens (kept 10 minutes)"},
    SettingEntry{"CORVANTA_AUTH_URL", "https://auth.corvanta.dev", "sign-in service of the remote MCP servers' OAuth"},
    SettingEntry{"CORVANTA_BACKEND_URL", "https://api.corvanta.dev", "the maker's backend: balances, plans, accounts, the parental-control sync"},
    SettingEntry{"CORVANTA_CLOUDFLARE_API_URL", "https://api.cloudflare.com/client/v4", "Cloudflare Pages API, for deploys"},
    SettingEntry{"CORVANTA_CLOUD_RELAY_SEND_TIMEOUT_SECS", "30", "seconds a message to a cloud bot's relay waits for room"},
    SettingEntry{"CORVANTA_CLOUD_SANDBOX_URL", "https://cloud.corvanta.dev", "origin of the cloud sandbox service (cloud bots; https, or http to loopback)"},
    SettingEntry{"CORVANTA_CONTROL_URL", "https://control.corvanta.dev", "control service that canvas workflows are deployed to (read at each request)"},
    SettingEntry{"CORVANTA_DAEMON_HEALTH_LIMIT_SECS", "10", "seconds a daemon the desktop program starts has to answer its health check before it is killed"},
    SettingEntry{"CORVANTA_DAEMON_PORT", "63210", "port of the daemon the desktop program starts or connects to"},
    SettingEntry{"CORVANTA_DEFAULT_GATEWAY_TOKEN", "", "gateway token the desktop hands a daemon it starts when its environment has no CORVANTA_GATEWAY_TOKEN"},
    SettingEntry{"CORVANTA_DEPLOY_CONNECT_TIMEOUT_SECS", "30", "seconds a deploy platform call may take to connect"},
    SettingEntry{"CORVANTA_DEPLOY_HISTORY_MAX", "500", "finished deploys kept in ~/.corvanta/deploy_history.json"},
    SettingEntry{"CORVANTA_DEPLOY_MAX_BYTES", "536870912", "largest deploy folder (512 MiB); a larger one is refused before any upload"},
    SettingEntry{"CORVANTA_DEPLOY_POLL_COUNT", "60", "times a deploy's state is asked before it fails"},
    SettingEntry{"CORVANTA_DEPLOY_POLL_INTERVAL_MS", "5000", "milliseconds between two questions of a deploy's state"},
    SettingEntry{"CORVANTA_DEPLOY_QUERY_TIMEOUT_MS", "30000", "milliseconds of a token check, status or logs request"},
    SettingEntry{"CORVANTA_DEPLOY_SSH_CONNECT_TIMEOUT_SECS", "20", "ssh connect time-out of the Docker host deploy"},
    SettingEntry{"CORVANTA_DEPLOY_SSH_TIME_LIMIT_SECS", "900", "time limit of one ssh, rsync or scp run of the Docker host deploy"},
    SettingEntry{"CORVANTA_DEPLOY_STALL_SECS", "60", "seconds a deploy transfer may move nothing before it fails"},
    SettingEntry{"CORVANTA_DESIGNER_STYLE_URL", "the Tailwind CSS browser build on its public CDN", "styling script of the designer's pages"},
    SettingEntry{"CORVANTA_DISCORD_API_URL", "https://discord.com/api/v10", "Discord API, for notification bridges"},
    SettingEntry{"CORVANTA_DOH_RESOLVER_ADDRESS", "1.1.1.2, or 1.1.1.3 for a kid account", "address the DNS-over-HTTPS host name resolves to"},
    SettingEntry{"CORVANTA_DOH_URL", "https://cloudflare-dns.com", "DNS-over-HTTPS resolver of the backend account calls"},
    SettingEntry{"CORVANTA_ESPEAK_TIMEOUT_SECS", "30", "time limit of one espeak-ng run of speech synthesis"},
    SettingEntry{"CORVANTA_FLY_API_URL", "https://api.machines.dev/v1", "Fly.io machines API, for deploys"},
    SettingEntry{"CORVANTA_FLY_APP_DOMAIN", "fly.dev", "domain of deployed Fly.io apps"},
    SettingEntry{"CORVANTA_FLY_REGISTRY", "registry.fly.io", "image registry named when a Fly.io deploy has no image"},
    SettingEntry{"CORVANTA_GATEWAY_TOKEN", "", "administrator key of the model gateway; without it gateway models need the signed-in user's token"},
    SettingEntry{"CORVANTA_GATEWAY_URL", "https://gateway.corvanta.dev", "base address of the maker's model gateway"},
    SettingEntry{"CORVANTA_GITHUB_API_URL", "https://api.github.com", "GitHub REST API (read at each request)"},
    SettingEntry{"CORVANTA_GITHUB_HOST", "github.com", "web host of GitHub remotes and pull-request addresses"},
    SettingEntry{"CORVANTA_GITHUB_MAX_RETRY_AFTER_SECS", "300", "longest wait GitHub may ask for before the reviewer gives up posting"},
    SettingEntry{"CORVANTA_GITHUB_PAT", "", "GitHub token of the desktop's code reviewer (else GITHUB_TOKEN)"},
    SettingEntry{"CORVANTA_HTTP_MAX_BODY_BYTES", "4194304", "default bound of every outgoing HTTP answer body (4 MiB) unless the caller names another"},
    SettingEntry{"CORVANTA_IMPORT_MAX_BYTES", "33554432", "largest chat session import (32 MiB)"},
    SettingEntry{"CORVANTA_INDEX_MAX_BYTES", "1073741824", "most bytes a repository index reads (1 GiB)"},
    SettingEntry{"CORVANTA_INDEX_MAX_FILES", "100000", "most files a repository index reads"},
    SettingEntry{"CORVANTA_JWT_LEEWAY_SECS", "60", "seconds a JSON Web Token holds past its exp, and by which its iat may lie ahead"},
    SettingEntry{"CORVANTA_LOG", "info", "log filter, target=level pairs separated by commas (a level alone: every target)"},
    SettingEntry{"CORVANTA_LOG_FILE", "(none: standard output)", "file for the daemon's log lines instead of standard output, at most 10 MiB each: the previous run's file and full ones move to `<file>.1` to `.3` (the desktop sets it to daemon.log of its data folder)"},
    SettingEntry{"CORVANTA_MAX_FILE_BYTES", "16777216", "largest file of ~/.corvanta the daemon reads (16 MiB)"},
    SettingEntry{"CORVANTA_MCP_CALL_TIMEOUT_SECS", "120", "time limit of one MCP tool call of a sidekick bot"},
    SettingEntry{"CORVANTA_NETLIFY_API_URL", "https://api.netlify.com/api/v1", "Netlify API, for deploys"},
    SettingEntry{"CORVANTA_NOTIFICATION_TIMEOUT_SECS", "30", "time limit of one Telegram or Discord call"},
    SettingEntry{"CORVANTA_ONNXRUNTIME_PATH", "libonnxruntime.so.1 beside corvanta-daemon", "ONNX Runtime library that speech loads"},
    SettingEntry{"CORVANTA_ORCHESTRATION_DB_TIMEOUT_SECS", "30", "seconds opening the orchestration database, and each later wait for one of its connections, may take"},
    SettingEntry{"CORVANTA_POPOUT_HOSTS", "the web-scraping service's live-view host and domain", "comma-separated https hosts a pop-out window may open"},
    SettingEntry{"CORVANTA_PRESENCE_MAX_CLIENTS", "1000", "clients kept per session in session presence"},
    SettingEntry{"CORVANTA_PRESENCE_MAX_SESSIONS", "10000", "sessions kept in session presence"},
    SettingEntry{"CORVANTA_PROVIDER_CHECK_TIMEOUT_SECS", "10", "time limit of the claude --version run that tells whether a Claude Max provider is usable"},
    SettingEntry{"CORVANTA_PTY_CLOSE_GRACE_MS", "2000", "milliseconds a closed terminal's processes get after SIGHUP, and again after SIGTERM, before the next signal"},
    SettingEntry{"CORVANTA_RAILWAY_API_URL", "https://backboard.railway.app/graphql/v2", "Railway API, for deploys"},
    SettingEntry{"CORVANTA_RAILWAY_REGISTRY", "ghcr.io", "registry of the default Railway image"},
    SettingEntry{"CORVANTA_RENDER_API_URL", "https://api.render.com/v1", "Render API, for deploys"},
    SettingEntry{"CORVANTA_RESEND_STOP_WAIT_SECS", "5", "seconds a resent message waits for the session's running turn to stop"},
    SettingEntry{"CORVANTA_REVIEWER_CHAT_TIMEOUT_SECS", "120", "time limit of the reviewer's question about a finding"},
    SettingEntry{"CORVANTA_REVIEWER_GIT_TIMEOUT_SECS", "60", "time limit of each git run when the reviewer applies fixes"},
    SettingEntry{"CORVANTA_REVIEWER_OPENAI_MODEL", "gpt-4o", "model of the local review when only OPENAI_API_KEY is set"},
    SettingEntry{"CORVANTA_SCAN_CLONE_TIMEOUT_SECS", "300", "time limit of the plugin security scan's clone"},
    SettingEntry{"CORVANTA_SEARCH_CLOUD_TOKEN", "", "token of the hosted search service"},
    SettingEntry{"CORVANTA_SEARCH_CLOUD_URL", "", "hosted search service; when set, the index moves there"},
    SettingEntry{"CORVANTA_SEARCH_INDEX_CHECK_DELAY_MS", "2000", "milliseconds after the start before the daemon looks at the search index (rebuilt when empty, else caught up)"},
    SettingEntry{"CORVANTA_SEARCH_TIMEOUT_SECS", "10", "time each search back end has to answer"},
    SettingEntry{"CORVANTA_SQL_CONSOLE_MAX_ROWS", "100000", "most rows the desktop's SQL console reads"},
    SettingEntry{"CORVANTA_SSO_SERVICE_URL", "https://corvanta.dev", "Issuer and assertion-consumer base of the SSO sign-in test"},
    SettingEntry{"CORVANTA_STRIPE_API_URL", "https://api.stripe.com", "Stripe API of the reviewer's billing (https, or http to loopback)"},
    SettingEntry{"CORVANTA_STT_MODEL_SHA256_<SIZE>", "", "hex SHA-256 a downloaded Whisper model of that size must have"},
    SettingEntry{"CORVANTA_STT_MODEL_URL", "https://huggingface.co/ggerganov/whisper.cpp/resolve/main", "where speech-to-text models are downloaded from (as ggml-<size>.bin)"},
    SettingEntry{"CORVANTA_STT_THREADS", "the processors the desktop may run on, at most 4", "threads one speech-to-text transcription computes on (1 to 64)"},
    SettingEntry{"CORVANTA_SYNC_TIMEOUT_SECS", "30", "time limit of one cloud sync call"},
    SettingEntry{"CORVANTA_SYNC_URL", "CORVANTA_BACKEND_URL", "cloud sync service"},
    SettingEntry{"CORVANTA_TELEGRAM_API_URL", "https://api.telegram.org", "Telegram Bot API, for notification bridges"},
    SettingEntry{"CORVANTA_TTS_MODEL_BYTES", "88000000", "expected size of the downloaded speech model"},
    SettingEntry{"CORVANTA_TTS_RELEASE_URL", "https://github.com/thewh1teagle", "where the speech model and voices are downloaded from"},
    SettingEntry{"CORVANTA_TTS_VOICES_BYTES", "82000000", "expected size of the downloaded speech voices"},
    SettingEntry{"CORVANTA_VERCEL_API_URL", "https://api.vercel.com", "Vercel API, for deploys"},
    SettingEntry{"CORVANTA_WEBSITE_URL", "https://corvanta.dev", "address in texts and OpenRouter's HTTP-Referer"},
    SettingEntry{"CORVANTA_WEB_FETCH_MAX_BYTES", "10485760", "most bytes a bot's web_fetch reads (10 MiB)"},
    SettingEntry{"CORVANTA_WS_ORIGINS", "", "origins admitted beside the window's, separated by spaces or commas (the browser tests' bridge host)"},
    SettingEntry{"CORVANTA_WS_WRITE_STALL_SECS", "60", "seconds a WebSocket client may take no byte of a pending write before it is closed"},
    SettingEntry{"DEEPINFRA_API_KEY", "", "key of the DeepInfra API"},
    SettingEntry{"DEEPINFRA_BASE_URL", "https://api.deepinfra.com", "origin of the DeepInfra API"},
    SettingEntry{"DEEPSEEK_API_KEY", "", "key of the DeepSeek API"},
    SettingEntry{"DEEPSEEK_BASE_URL", "https://api.deepseek.com", "origin of the DeepSeek API"},
    SettingEntry{"DISPLAY", "", "X display of the desktop program's window"},
    SettingEntry{"FIRECRAWL_API_KEY", "", "key the default web-scraping MCP server is given"},
    SettingEntry{"GATEWAY_URL", "CORVANTA_GATEWAY_URL", "model gateway of the desktop's page designer"},
    SettingEntry{"GEMINI_API_KEY", "", "key of the Gemini API and CLI"},
    SettingEntry{"GEMINI_BASE_URL", "https://generativelanguage.googleapis.com", "origin of the Gemini API"},
    SettingEntry{"GITHUB_TOKEN", "", "GitHub token of the daemon's GitHub requests (without it, gh is asked)"},
    SettingEntry{"GITHUB_WEBHOOK_SECRET", "", "secret the code reviewer's GitHub App deliveries are signed with"},
    SettingEntry{"GLM_API_KEY", "", "key of the GLM API"},
    SettingEntry{"GLM_BASE_URL", "https://open.bigmodel.cn and https://api.z.ai", "origin of both GLM endpoints"},
    SettingEntry{"GLM_KEY_PAGE_URL", "https://open.bigmodel.cn/usercenter/apikeys", "address named in the texts that ask for a GLM key"},
    SettingEntry{"GOOGLE_API_KEY", "", "key of the Gemini API when GEMINI_API_KEY is unset"},
    SettingEntry{"GROK_API_KEY", "", "key of the xAI API when XAI_API_KEY is unset"},
    SettingEntry{"GROQ_API_KEY", "", "key of the Groq API"},
    SettingEntry{"GROQ_BASE_URL", "https://api.groq.com", "origin of the Groq API"},
    SettingEntry{"HOME", "the account's home folder", "home folder; ~/.corvanta is below it"},
    SettingEntry{"HTTPS_PROXY", "", "proxy for outgoing https requests (lower case too)"},
    SettingEntry{"HTTP_PROXY", "", "proxy for outgoing http requests (lower case too)"},
    SettingEntry{"KOKORO_MODELS_DIR", "~/.corvanta/models/kokoro", "folder of the speech model and voices"},
    SettingEntry{"MINIMAX_API_KEY", "", "key of the MiniMax API"},
    SettingEntry{"MINIMAX_BASE_URL", "https://api.minimax.io", "origin of the MiniMax API"},
    SettingEntry{"MINIMAX_USE_OPENAI", "false", "1 or true: MiniMax through its OpenAI-compatible endpoint"},
    SettingEntry{"MINIMAX_WEBSITE_URL", "https://www.minimax.io", "address named in the texts that ask for a MiniMax key"},
    SettingEntry{"MISTRAL_API_KEY", "", "key of the Mistral API"},
    SettingEntry{"MISTRAL_BASE_URL", "https://api.mistral.ai", "origin of the Mistral API"},
    SettingEntry{"NO_COLOR", "", "set: log lines without colours"},
    SettingEntry{"NO_PROXY", "", "hosts reached without a proxy (lower case too)"},
    SettingEntry{"OLLAMA_BASE_URL", "http://localhost:11434", "origin of the local Ollama server"},
    SettingEntry{"OPENAI_API_KEY", "", "key of the OpenAI API and the Codex CLI; the reviewer's model when no Anthropic key is set"},
    SettingEntry{"OPENAI_BASE_URL", "https://api.openai.com", "origin of the OpenAI API"},
    SettingEntry{"OPENROUTER_API_KEY", "", "key of the OpenRouter API"},
    SettingEntry{"OPENROUTER_BASE_URL", "https://openrouter.ai", "origin of the OpenRouter API"},
    SettingEntry{"PATH", "", "where model CLIs, git, gh, npx and the other tools are found"},
    SettingEntry{"SENTRY_DSN", "", "crash-reporting service; set: crash reports are sent at the next start"},
    SettingEntry{"SSL_VERIFY", "true", "false: crash reports are sent without checking the service's certificate"},
    SettingEntry{"STRIPE_PRICE_ENTERPRISE", "price_enterprise_placeholder", "Stripe price of the enterprise plan"},
    SettingEntry{"STRIPE_PRICE_FREE", "", "Stripe price of the free plan"},
    SettingEntry{"STRIPE_PRICE_STARTER", "price_starter_placeholder", "Stripe price of the starter plan"},
    SettingEntry{"STRIPE_PRICE_TEAM", "price_team_placeholder", "Stripe price of the team plan"},
    SettingEntry{"STRIPE_SECRET_KEY", "", "Stripe key of the reviewer's billing"},
    SettingEntry{"STRIPE_WEBHOOK_SECRET", "", "secret Stripe's webhook deliveries are signed with"},
    SettingEntry{"TMPDIR", "/tmp", "folder of the plugin security scan's clones"},
    SettingEntry{"TOGETHERAI_API_KEY", "", "key of the Together AI API when TOGETHER_API_KEY is unset"},
    SettingEntry{"TOGETHER_API_KEY", "", "key of the Together AI API"},
    SettingEntry{"TOGETHER_BASE_URL", "https://api.together.xyz", "origin of the Together AI API"},
    SettingEntry{"WEBKIT_DISABLE_DMABUF_RENDERER", "", "set to 1 by the desktop program before its window starts when the machine has no GPU render node (/dev/dri/renderD*) and it is not set already: WebKit's DMA-BUF renderer takes a slow path without one"},
    SettingEntry{"XAI_API_KEY", "", "key of the xAI API"},
    SettingEntry{"XAI_BASE_URL", "https://api.x.ai", "origin of the xAI API"},
    SettingEntry{"XDG_CONFIG_HOME", "~/.config", "parent of the application-data folder corvanta/ (state.db, the search index)"},
    SettingEntry{"XDG_DATA_HOME", "~/.local/share", "where the desktop program looks for installed data"},
    SettingEntry{"ZAI_API_KEY", "", "key of the Z.ai API (GLM)"},
    SettingEntry{"ZAI_KEY_PAGE_URL", "https://z.ai/manage-apikey/apikey-list", "address named in the texts that ask for a Z.ai key"},
    SettingEntry{"ZHIPU_API_KEY", "", "key of the GLM API when GLM_API_KEY is unset"},
};
// clang-format on

// one entry a line, as the settings table reads them
// clang-format off
constexpr std::array kTunables = {
    SettingEntry{"autopilot_commit_email", "autopilot@corvanta.local", "address in the autopilot's Co-Authored-By trailer"},
    SettingEntry{"blueprint_clone_time_limit_secs", "600", "time limit of a blueprint's git clone"},
    SettingEntry{"blueprint_install_time_limit_secs", "1800", "time limit of a blueprint's installer"},
    SettingEntry{"chat_attachment_limit_bytes", "20971520", "largest base64 attachment of a chat message (20 MiB)"},
    SettingEntry{"chat_message_limit_bytes", "1048576", "largest chat message (1 MiB)"},
    SettingEntry{"chat_turn_time_limit_secs", "14400", "time limit of one chat turn (four hours)"},
    SettingEntry{"gh_time_limit_secs", "300", "time limit of one gh run"},
    SettingEntry{"git_time_limit_secs", "120", "time limit of one git run"},
    SettingEntry{"sidekick_commit_email", "sidekick@corvanta.local", "author address of the sidekick bots' commits"},
};
// clang-format on

// The list shows the loggers' own default, never a copy that drifts from it.
constexpr bool log_default_is_the_loggers() {
  // Goes through the rows in turn, and the first whose name is the logger's filter variable
  // decides the answer by comparing the two default texts. The comparison is of characters, not of
  // meaning: a filter that selects the same lines but is spelt otherwise counts as different. The
  // loop does not rely on the name order, so this check still finds its row when another row is
  // out of place. Being constexpr, it can run only on values known to the compiler, which is why
  // the table and both logger constants have to be constants too.
  for (const auto& entry : kEnvironment)
    if (entry.name == log::kFilterVariable) return entry.default_value == log::kDefaultFilter;
  // Reached when no row carries the filter variable's name. Answering false here makes a removed
  // or renamed row stop the build just as a differing default does; answering true would let the
  // check pass with nothing compared.
  return false;
}
// The check costs nothing at run time, since the compiler evaluates it and the program does not
// call the function. Whoever changes the logger's default has to change the row with it: with
// \"info\" in the row and, say, \"warn\" in the logger, the comparison is false and the build
// stops with this message. The same happens when the variable is renamed in the logger alone,
// because then no row matches. The other rows have no such tie in this file, so their default
// texts have to be kept in step by hand.
static_assert(log_default_is_the_loggers(), "the CORVANTA_LOG entry must show log::kDefaultFilter");

}  // namespace

// The span refers to the table itself, which lives as long as the program, so callers may keep it
// and nothing is copied or freed. Rows come in name order. The default is text for a reader and
// not always a value to parse: one row shows \"30\", the sync service's row shows the name of
// another variable, CORVANTA_BACKEND_URL, and the transcription threads' row shows a phrase about
// the processors. Code that wants a number or an address must not take it from here without
// knowing which sort of row it has.
std::span<const SettingEntry> environment_list() { return kEnvironment; }
// Same lifetime and read-only access as the environment list, but these names are settings and not
// environment variables, and find_environment_variable does not look at them. Numbers are held as
// text, with the unit at the end of the name: chat_attachment_limit_bytes shows \"20971520\",
// which is 20 * 1024 * 1024, and chat_turn_time_limit_secs shows \"14400\", which is 4 * 3600. The
// array takes its length from its rows, so a new row is part of the span without a count to
// change. No search in this file depends on the order of this table.
std::span<const SettingEntry> tunable_setting_list() { return kTunables; }

// Gives the row with exactly this name, or nullptr when there is none, so callers must test the
// result before using it. A row found says that the variable is listed, not that it is set in the
// environment. The pointer leads into the static table: it stays valid, is not the caller's to
// delete, and is the same for each lookup of one name. Case counts, so \"http_proxy\" is not found
// although the HTTP_PROXY row says that lower case works too. The row ending in <SIZE> is a
// pattern and is found only by that literal text, not by a name with a real size in it.
const SettingEntry* find_environment_variable(std::string_view name) {
  // Halving the table is right only while the rows ascend by the same < that the comparison uses,
  // which goes by character code and not by dictionary rules. The underscore comes after the
  // capitals there, so TOGETHERAI_API_KEY stands before TOGETHER_API_KEY, and HTTPS_PROXY before
  // HTTP_PROXY. A row put elsewhere would still show in the list, but the search could step past
  // it, or past its neighbours, and report a listed name as unknown. The comparison takes the row
  // first and the name second because lower_bound calls it that way round, which spares building a
  // row just to search for it.
  const auto* it = std::lower_bound(kEnvironment.begin(), kEnvironment.end(), name,
                                    [](const SettingEntry& e, std::string_view n) { return e.name < n; });
  // lower_bound gives the first row not below the name, which need not be a match, so the names
  // are compared again. \"HOME\" stops at its own row and returns it. \"HOMES\" stops at
  // HTTPS_PROXY, the next row up, and the comparison turns that into nullptr. An empty name stops
  // at the first row and fails the same way. \"ZZZ\" sorts after the last row and gives end(),
  // which has no row behind it; the end test therefore has to stay in front of the name test.
  return it != kEnvironment.end() && it->name == name ? &*it : nullptr;
}

}  // namespace corvanta::config
