// The orchestration database's schema, step by step. Steps never change once
// released: a new column or table is a new step. There is no step 6.

#include "persistence/schema.h"

#include <string>
#include <vector>

namespace corvanta::persistence {

namespace {

using sqlite::Migration;
using sqlite::MigrationStatement;

// Shortens the statements that are plain literals. Steps that assemble their SQL in a std::string
// call MigrationStatement::exec directly, since this takes a C string. It only describes a
// statement; the SQL runs when migrate_orchestration_db hands the list to sqlite::migrate.
MigrationStatement exec(const char* sql) { return MigrationStatement::exec(sql); }

// sidekick_content as steps 7 and 8 define it; `name` lets step 8 build the
// new table beside the old one.
std::string sidekick_content_table(const char* name, bool if_not_exists) {
  // With ("sidekick_content", true) the text starts "CREATE TABLE IF NOT EXISTS sidekick_content
  // ("; with ("sidekick_content_v8", false) it starts "CREATE TABLE sidekick_content_v8 (", which
  // fails if that table exists, so step 8 drops it first. The name goes in unquoted and has to be
  // a plain SQL identifier. An edit to the columns would alter two steps at once. The leading
  // std::string is needed because two C strings cannot be joined with +.
  return std::string("CREATE TABLE ") + (if_not_exists ? "IF NOT EXISTS " : "") + name +
         " ("
         "id INTEGER PRIMARY KEY AUTOINCREMENT, "
         "bot_id TEXT NOT NULL, "
         "project_id TEXT NOT NULL, "
         "platform TEXT NOT NULL, "
         "title TEXT, "
         "body TEXT NOT NULL, "
         "media_json TEXT, "
         "status TEXT NOT NULL DEFAULT 'draft', "
         "scheduled_at TEXT, "
         "published_at TEXT, "
         "external_url TEXT, "
         "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
         "reviewed_by TEXT, "
         "reviewed_at TEXT, "
         "FOREIGN KEY (bot_id) REFERENCES sidekick_bots(id) ON DELETE CASCADE)";
}

// The columns of sidekick_content, in the order of sidekick_content_table. Step 8 uses this one
// list for both the INSERT and the SELECT, so each value lands in the column it came from,
// whatever the column order of the old table. Copying id keeps the row numbers instead of letting
// AUTOINCREMENT assign new ones. All fourteen names must exist in both tables or the copy fails,
// and a column missing from this list would lose its stored values when the old table is dropped.
constexpr const char* kContentColumns =
    "id, bot_id, project_id, platform, title, body, media_json, status, scheduled_at, published_at, "
    "external_url, created_at, reviewed_by, reviewed_at";

// Lists the steps in ascending version order. Later ones lean on earlier ones: 2, 3, 5 and 9 add
// columns to tables of step 1, the audit log of step 4 refers to its tasks, 8 rebuilds a table of
// step 7, and 11 rebuilds the checkpoints of step 1. Moving an entry ahead of the one it depends
// on would make its statements name tables or columns that do not exist yet.
std::vector<Migration> build() {
  // Each entry pairs a version number with its statements, whose order matters as well: an index
  // comes after its table or column. Steps 8 and 11 share one pattern: drop a leftover working
  // table, create it anew, copy the rows, drop the old table and rename the new one into its
  // place. Dropping a table in SQLite drops its indexes too, which is why both steps create those
  // again at the end, after the rename has freed and reused the old name.
  std::vector<Migration> steps;
  // Deleting a session deletes its checkpoints, while its tasks and changelog entries stay with
  // session_id set to NULL; that column must therefore remain nullable in those two tables. SQLite
  // applies these rules only on connections that have foreign key enforcement switched on. The
  // datetime('now') defaults store UTC text such as "2024-05-01 12:30:00", the 19-character form
  // that read_stored_time accepts beside RFC 3339. The indexes on created_at compare text, so they
  // follow time only among values written in the same format.
  steps.push_back(
      {1,
       {
           exec("CREATE TABLE IF NOT EXISTS orch_sessions ("
                "id TEXT PRIMARY KEY, "
                "project_path TEXT NOT NULL, "
                "config_json TEXT NOT NULL, "
                "state TEXT NOT NULL DEFAULT 'idle', "
                "current_iteration INTEGER DEFAULT 0, "
                "total_cost REAL DEFAULT 0.0, "
                "total_tokens INTEGER DEFAULT 0, "
                "current_task_id TEXT, "
                "completed_tasks_json TEXT DEFAULT '[]', "
                "failed_tasks_json TEXT DEFAULT '[]', "
                "last_checkpoint_id TEXT, "
                "pid INTEGER, "
                "recovery_count INTEGER DEFAULT 0, "
                "error_message TEXT, "
                "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
                "started_at TEXT, "
                "completed_at TEXT, "
                "updated_at TEXT NOT NULL DEFAULT (datetime('now')))"),
           exec("CREATE INDEX IF NOT EXISTS idx_orch_sessions_project ON orch_sessions(project_path)"),
           exec("CREATE INDEX IF NOT EXISTS idx_orch_sessions_state ON orch_sessions(state)"),
           exec("CREATE TABLE IF NOT EXISTS orch_checkpoints ("
                "id TEXT PRIMARY KEY, "
                "session_id TEXT NOT NULL, "
                "session_snapshot_json TEXT NOT NULL, "
                "metadata_json TEXT DEFAULT '{}', "
                "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
                "FOREIGN KEY (session_id) REFERENCES orch_sessions(id) ON DELETE CASCADE)"),
           exec("CREATE INDEX IF NOT EXISTS idx_orch_checkpoints_session ON orch_checkpoints(session_id)"),
           exec("CREATE INDEX IF NOT EXISTS idx_orch_checkpoints_created ON orch_checkpoints(created_at DESC)"),
           exec("CREATE TABLE IF NOT EXISTS orch_tasks ("
                "id TEXT PRIMARY KEY, "
                "session_id TEXT, "
                "title TEXT NOT NULL, "
                "description TEXT, "
                "phase TEXT NOT NULL, "
                "agent_type TEXT NOT NULL, "
                "status TEXT NOT NULL DEFAULT 'pending', "
                "priority INTEGER DEFAULT 1, "
                "assigned_agent_id TEXT, "
                "depends_on_json TEXT DEFAULT '[]', "
                "blocks_json TEXT DEFAULT '[]', "
                "estimated_tokens INTEGER DEFAULT 0, "
                "actual_tokens INTEGER DEFAULT 0, "
                "cost REAL DEFAULT 0.0, "
                "files_modified_json TEXT DEFAULT '[]', "
                "result_summary TEXT, "
                "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
                "started_at TEXT, "
                "completed_at TEXT, "
                "updated_at TEXT NOT NULL DEFAULT (datetime('now')), "
                "FOREIGN KEY (session_id) REFERENCES orch_sessions(id) ON DELETE SET NULL)"),
           exec("CREATE INDEX IF NOT EXISTS idx_orch_tasks_session ON orch_tasks(session_id)"),
           exec("CREATE INDEX IF NOT EXISTS idx_orch_tasks_status ON orch_tasks(status)"),
           exec("CREATE INDEX IF NOT EXISTS idx_orch_tasks_agent ON orch_tasks(assigned_agent_id)"),
           exec("CREATE TABLE IF NOT EXISTS orch_changelog ("
                "id TEXT PRIMARY KEY, "
                "session_id TEXT, "
                "task_id TEXT, "
                "agent_id TEXT, "
                "event_type TEXT NOT NULL, "
                "event_data_json TEXT NOT NULL, "
                "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
                "FOREIGN KEY (session_id) REFERENCES orch_sessions(id) ON DELETE SET NULL, "
                "FOREIGN KEY (task_id) REFERENCES orch_tasks(id) ON DELETE SET NULL)"),
           exec("CREATE INDEX IF NOT EXISTS idx_orch_changelog_session ON orch_changelog(session_id)"),
           exec("CREATE INDEX IF NOT EXISTS idx_orch_changelog_task ON orch_changelog(task_id)"),
           exec("CREATE INDEX IF NOT EXISTS idx_orch_changelog_created ON orch_changelog(created_at DESC)"),
           exec("CREATE INDEX IF NOT EXISTS idx_orch_changelog_type ON orch_changelog(event_type)"),
       }});
  // git_commit has to be added before the index that names it. Rows that are already there read
  // NULL in the new column, as it has no default. agent_id has existed since step 1 and gains only
  // an index here.
  steps.push_back({2,
                   {
                       MigrationStatement::add_column("orch_changelog", "git_commit", "TEXT"),
                       exec("CREATE INDEX IF NOT EXISTS idx_orch_changelog_git ON orch_changelog(git_commit)"),
                       exec("CREATE INDEX IF NOT EXISTS idx_orch_changelog_agent ON orch_changelog(agent_id)"),
                   }});
  // Existing tasks read 0 for is_subtask and NULL for parent_task_id, so they count as top-level
  // ones. The parent link is a plain column without a foreign key: deleting a parent neither
  // deletes its subtasks nor clears their parent_task_id, and code that follows the link has to
  // cope with a parent that is gone.
  steps.push_back({3,
                   {
                       MigrationStatement::add_column("orch_tasks", "parent_task_id", "TEXT"),
                       MigrationStatement::add_column("orch_tasks", "is_subtask", "INTEGER DEFAULT 0"),
                       exec("CREATE INDEX IF NOT EXISTS idx_orch_tasks_parent ON orch_tasks(parent_task_id)"),
                   }});
  // Here timestamp is an INTEGER without a default, unlike the text times of step 1, so every
  // insert has to supply it. Audit rows go when their task is deleted, whereas the changelog keeps
  // its rows and only loses the task_id. SET NULL would not work for this table, because task_id
  // is NOT NULL.
  steps.push_back({4,
                   {
                       exec("CREATE TABLE IF NOT EXISTS task_audit_log ("
                            "id TEXT PRIMARY KEY, "
                            "task_id TEXT NOT NULL, "
                            "action TEXT NOT NULL, "
                            "old_value TEXT, "
                            "new_value TEXT, "
                            "actor TEXT, "
                            "timestamp INTEGER NOT NULL, "
                            "FOREIGN KEY (task_id) REFERENCES orch_tasks(id) ON DELETE CASCADE)"),
                       exec("CREATE INDEX IF NOT EXISTS idx_task_audit_log_task ON task_audit_log(task_id)"),
                       exec("CREATE INDEX IF NOT EXISTS idx_task_audit_log_action ON task_audit_log(action)"),
                       exec("CREATE INDEX IF NOT EXISTS idx_task_audit_log_timestamp ON task_audit_log(timestamp DESC)"),
                   }});
  // The two list columns default to '[]', so tasks from before this step read as having empty
  // lists: read_string_list turns that text into an empty vector, not nullopt. system_prompt and
  // model_override have no default and read NULL, which keeps "not set" apart from an empty text.
  steps.push_back({5,
                   {
                       MigrationStatement::add_column("orch_tasks", "system_prompt", "TEXT"),
                       MigrationStatement::add_column("orch_tasks", "focus_paths_json", "TEXT DEFAULT '[]'"),
                       MigrationStatement::add_column("orch_tasks", "tools_allowed_json", "TEXT DEFAULT '[]'"),
                       MigrationStatement::add_column("orch_tasks", "model_override", "TEXT"),
                   }});
  // The defaults of role, status and cage_level in sidekick_bots are JSON strings, quotes
  // included: a new bot's status is the six characters "Idle" with its quotes, and a query has to
  // compare against that form. The 'pending' and 'draft' defaults are bare words. Deleting a bot
  // takes its messages, tool calls, content and metrics along, but secrets and their audit rows
  // have no foreign key and stay. sidekick_messages declares no id, so messages sharing a
  // timestamp have only SQLite's implicit rowid to order them. Metrics allow one row per bot,
  // period and period_start.
  steps.push_back(
      {7,
       {
           exec("CREATE TABLE IF NOT EXISTS sidekick_bots ("
                "id TEXT PRIMARY KEY, "
                "project_id TEXT NOT NULL, "
                "name TEXT NOT NULL, "
                "engine_kind TEXT NOT NULL DEFAULT 'sidekick', "
                "engine_version TEXT, "
                "role TEXT NOT NULL DEFAULT '\"Storyteller\"', "
                "status TEXT NOT NULL DEFAULT '\"Idle\"', "
                "cage_level TEXT NOT NULL DEFAULT '\"Standard\"', "
                "config_json TEXT NOT NULL, "
                "total_cost_usd REAL NOT NULL DEFAULT 0.0, "
                "total_tokens_used INTEGER NOT NULL DEFAULT 0, "
                "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
                "updated_at TEXT NOT NULL DEFAULT (datetime('now')), "
                "last_active_at TEXT)"),
           exec("CREATE INDEX IF NOT EXISTS idx_sidekick_bots_project ON sidekick_bots(project_id)"),
           exec("CREATE INDEX IF NOT EXISTS idx_sidekick_bots_status ON sidekick_bots(status)"),
           exec("CREATE TABLE IF NOT EXISTS sidekick_messages ("
                "bot_id TEXT NOT NULL, "
                "session_id TEXT, "
                "message_type TEXT NOT NULL, "
                "content TEXT NOT NULL, "
                "metadata_json TEXT, "
                "timestamp TEXT NOT NULL DEFAULT (datetime('now')), "
                "FOREIGN KEY (bot_id) REFERENCES sidekick_bots(id) ON DELETE CASCADE)"),
           exec("CREATE INDEX IF NOT EXISTS idx_sidekick_messages_bot ON sidekick_messages(bot_id, timestamp ASC)"),
           exec("CREATE TABLE IF NOT EXISTS sidekick_tool_calls ("
                "bot_id TEXT NOT NULL, "
                "call_id TEXT NOT NULL, "
                "tool_name TEXT NOT NULL, "
                "args_json TEXT, "
                "status TEXT NOT NULL DEFAULT 'pending', "
                "requires_approval INTEGER NOT NULL DEFAULT 0, "
                "requested_at TEXT NOT NULL DEFAULT (datetime('now')), "
                "result_json TEXT, "
                "approved_by TEXT, "
                "completed_at TEXT, "
                "PRIMARY KEY (call_id), "
                "FOREIGN KEY (bot_id) REFERENCES sidekick_bots(id) ON DELETE CASCADE)"),
           exec("CREATE INDEX IF NOT EXISTS idx_sidekick_tool_calls_bot ON sidekick_tool_calls(bot_id, requested_at DESC)"),
           exec("CREATE INDEX IF NOT EXISTS idx_sidekick_tool_calls_status ON sidekick_tool_calls(status)"),
           MigrationStatement::exec(sidekick_content_table("sidekick_content", true)),
           exec("CREATE INDEX IF NOT EXISTS idx_sidekick_content_bot ON sidekick_content(bot_id, created_at DESC)"),
           exec("CREATE INDEX IF NOT EXISTS idx_sidekick_content_status ON sidekick_content(status)"),
           exec("CREATE TABLE IF NOT EXISTS sidekick_metrics ("
                "bot_id TEXT NOT NULL, "
                "period TEXT NOT NULL, "
                "period_start TEXT NOT NULL, "
                "tokens_used INTEGER NOT NULL DEFAULT 0, "
                "cost_usd REAL NOT NULL DEFAULT 0.0, "
                "tool_calls INTEGER NOT NULL DEFAULT 0, "
                "messages_sent INTEGER NOT NULL DEFAULT 0, "
                "content_generated INTEGER NOT NULL DEFAULT 0, "
                "errors INTEGER NOT NULL DEFAULT 0, "
                "uptime_seconds INTEGER NOT NULL DEFAULT 0, "
                "UNIQUE (bot_id, period, period_start), "
                "FOREIGN KEY (bot_id) REFERENCES sidekick_bots(id) ON DELETE CASCADE)"),
           exec("CREATE INDEX IF NOT EXISTS idx_sidekick_metrics_bot ON sidekick_metrics(bot_id, period_start DESC)"),
           exec("CREATE TABLE IF NOT EXISTS sidekick_secrets ("
                "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                "bot_id TEXT, "
                "project_id TEXT NOT NULL, "
                "key_name TEXT NOT NULL, "
                "ciphertext BLOB NOT NULL, "
                "nonce BLOB NOT NULL, "
                "scope TEXT NOT NULL DEFAULT 'global', "
                "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
                "last_accessed_at TEXT, "
                "access_count INTEGER NOT NULL DEFAULT 0)"),
           exec("CREATE INDEX IF NOT EXISTS idx_sidekick_secrets_project ON sidekick_secrets(project_id, key_name)"),
           exec("CREATE TABLE IF NOT EXISTS sidekick_secret_audit ("
                "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                "secret_id INTEGER NOT NULL, "
                "bot_id TEXT, "
                "operation TEXT NOT NULL, "
                "granted INTEGER NOT NULL DEFAULT 0, "
                "reason TEXT, "
                "timestamp TEXT NOT NULL DEFAULT (datetime('now')))"),
           exec("CREATE INDEX IF NOT EXISTS idx_sidekick_secret_audit_secret ON sidekick_secret_audit(secret_id, timestamp DESC)"),
       }});
  // Step 8 gives sidekick_content its final definition. The rows a file
  // already holds are carried over: a drop would lose generated content.
  steps.push_back(
      {8,
       {
           exec("DROP TABLE IF EXISTS sidekick_content_v8"),
           MigrationStatement::exec(sidekick_content_table("sidekick_content_v8", false)),
           MigrationStatement::exec(std::string("INSERT INTO sidekick_content_v8 (") + kContentColumns + ") SELECT " +
                                    kContentColumns + " FROM sidekick_content"),
           exec("DROP TABLE sidekick_content"),
           exec("ALTER TABLE sidekick_content_v8 RENAME TO sidekick_content"),
           exec("CREATE INDEX IF NOT EXISTS idx_sidekick_content_bot ON sidekick_content(bot_id, created_at DESC)"),
           exec("CREATE INDEX IF NOT EXISTS idx_sidekick_content_status ON sidekick_content(status)"),
       }});
  // Step 9: the whole task as JSON beside its columns, and chat-session ids,
  // which name no orch_sessions row, in columns without a foreign key.
  steps.push_back(
      {9,
       {
           MigrationStatement::add_column("orch_tasks", "task_json", "TEXT"),
           MigrationStatement::add_column("orch_tasks", "chat_session_id", "TEXT"),
           MigrationStatement::add_column("orch_changelog", "chat_session_id", "TEXT"),
           MigrationStatement::add_column("orch_changelog", "metadata_json", "TEXT"),
           exec("CREATE INDEX IF NOT EXISTS idx_orch_tasks_chat_session ON orch_tasks(chat_session_id)"),
           exec("CREATE INDEX IF NOT EXISTS idx_orch_changelog_chat_session ON orch_changelog(chat_session_id)"),
       }});
  // Step 10: the test-flow runs and their steps. A run's steps go with it.
  steps.push_back(
      {10,
       {
           exec("CREATE TABLE IF NOT EXISTS test_flow_runs ("
                "id TEXT PRIMARY KEY, "
                "flow_path TEXT NOT NULL, "
                "flow_name TEXT NOT NULL, "
                "status TEXT NOT NULL, "
                "started_at INTEGER NOT NULL, "
                "completed_at INTEGER, "
                "duration_ms INTEGER, "
                "summary_json TEXT NOT NULL DEFAULT '{}', "
                "env_json TEXT NOT NULL DEFAULT '{}', "
                "project_id TEXT)"),
           exec("CREATE INDEX IF NOT EXISTS idx_test_flow_runs_project ON test_flow_runs(project_id, started_at)"),
           exec("CREATE TABLE IF NOT EXISTS test_step_runs ("
                "id TEXT PRIMARY KEY, "
                "flow_run_id TEXT NOT NULL, "
                "step_index INTEGER NOT NULL, "
                "label TEXT NOT NULL, "
                "command TEXT, "
                "status TEXT NOT NULL, "
                "started_at INTEGER NOT NULL, "
                "completed_at INTEGER, "
                "duration_ms INTEGER, "
                "exit_code INTEGER, "
                "output TEXT NOT NULL DEFAULT '', "
                "results_json TEXT NOT NULL DEFAULT '[]', "
                "error TEXT, "
                "FOREIGN KEY (flow_run_id) REFERENCES test_flow_runs(id) ON DELETE CASCADE)"),
           exec("CREATE INDEX IF NOT EXISTS idx_test_step_runs_run ON test_step_runs(flow_run_id, step_index)"),
       }});
  // Step 11: the checkpoints of chat sessions, which name no orch_sessions
  // row: the table without its foreign key, an orchestration session's
  // checkpoints still going with it (the trigger), and the chat's own
  // listing by session and time.
  steps.push_back(
      {11,
       {
           // a step run again: the trigger would name the table mid-rename
           exec("DROP TRIGGER IF EXISTS orch_checkpoints_follow_session"),
           exec("DROP TABLE IF EXISTS orch_checkpoints_v11"),
           exec("CREATE TABLE orch_checkpoints_v11 ("
                "id TEXT PRIMARY KEY, "
                "session_id TEXT NOT NULL, "
                "session_snapshot_json TEXT NOT NULL, "
                "metadata_json TEXT DEFAULT '{}', "
                "created_at TEXT NOT NULL DEFAULT (datetime('now')))"),
           exec("INSERT INTO orch_checkpoints_v11 (id, session_id, session_snapshot_json, metadata_json, "
                "created_at) SELECT id, session_id, session_snapshot_json, metadata_json, created_at "
                "FROM orch_checkpoints"),
           exec("DROP TABLE orch_checkpoints"),
           exec("ALTER TABLE orch_checkpoints_v11 RENAME TO orch_checkpoints"),
           exec("CREATE INDEX IF NOT EXISTS idx_orch_checkpoints_session ON orch_checkpoints(session_id)"),
           exec("CREATE INDEX IF NOT EXISTS idx_orch_checkpoints_created ON orch_checkpoints(created_at DESC)"),
           exec("CREATE TRIGGER IF NOT EXISTS orch_checkpoints_follow_session AFTER DELETE ON orch_sessions "
                "BEGIN DELETE FROM orch_checkpoints WHERE session_id = OLD.id; END"),
       }});
  // A new step is pushed just above this line, with a number higher than 11. Step 11 creates its
  // trigger last because it names orch_checkpoints, a table that is absent between the drop and
  // the rename. That trigger takes over from the removed ON DELETE CASCADE: SQLite's ALTER TABLE
  // cannot drop a foreign key, hence the rebuild, and without the trigger a deleted session would
  // leave its checkpoints behind.
  return steps;
}

}  // namespace

// Returns a view, not a copy: the steps belong to the static vector below, so callers may keep the
// span while the program runs but cannot change a step through it.
std::span<const sqlite::Migration> orchestration_migrations() {
  // Built on the first call and shared by later ones. The language guarantees that threads
  // arriving at the same time wait for a single build; if build() throws, the next call tries
  // again.
  static const std::vector<Migration> steps = build();
  // The vector converts to a span over its elements, which stays valid because the vector is
  // static and is not modified after it is built. With a local vector the span would dangle on
  // return.
  return steps;
}

}  // namespace corvanta::persistence
