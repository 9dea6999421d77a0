// The state database's steps 1 to 23. Every CREATE carries IF NOT EXISTS and
// every column addition is skipped when the column is there, so a step can
// run again over what an earlier failed start left behind.

#include "database/schema.h"

#include <string>

namespace corvanta::database {

namespace {

using sqlite::Migration;
using sqlite::MigrationStatement;

// Holds one whole SQL statement per call. A CREATE TRIGGER counts as one although semicolons stand
// inside its body, so a trigger must not be split over several calls.
MigrationStatement sql(std::string text) { return MigrationStatement::exec(std::move(text)); }

// A column addition that the schema's history tolerates failing: the
// column may exist from step 1 or the table may come from an older schema.
MigrationStatement tolerated(std::string table, std::string column, std::string declaration) {
  // The final `true` marks the failure as tolerated and is the one difference from required(). Use
  // it when the table or the column may differ between files, as with `projects` in step 11, which
  // this list never creates.
  return MigrationStatement::add_column(std::move(table), std::move(column), std::move(declaration), true);
}

// A column addition that must work unless the column is already there. Its calls name tables that
// an earlier step creates for certain (app_state in step 1, the reviewer tables in step 17), so a
// failure here means the file is not in the state the step counts on.
MigrationStatement required(std::string table, std::string column, std::string declaration) {
  // The final `false` leaves a failed addition an error instead of something to pass over.
  return MigrationStatement::add_column(std::move(table), std::move(column), std::move(declaration), false);
}

// A message's share of its history's size: the byte lengths of its sender
// and its text (a text's length() counts characters), each rounded up to
// whole four-byte tokens. `row` is the row's name in the statement.
std::string message_tokens(const std::string& row) {
  // Adding 3 before the integer division rounds up: sender 'user' is 4 bytes, (4 + 3) / 4 = 1, and
  // content 'hello' is 5 bytes, (5 + 3) / 4 = 2, so the message counts 3. An empty text gives 3 /
  // 4 = 0. The parts are rounded separately, so two one-byte texts count 2, not 1. A NULL in
  // either part makes the sum NULL, which COALESCE turns into 0. `row` is pasted into the SQL as
  // it stands, so pass only a fixed name such as new, old or chat_messages.
  return "COALESCE((length(CAST(" + row + ".sender AS BLOB)) + 3) / 4 + (length(CAST(" + row +
         ".content AS BLOB)) + 3) / 4, 0)";
}

// A trigger's statements that count the message `row` in, or out of, its
// session's history size.
std::string history_size_added(const std::string& row) {
  // The first message of a session inserts its row with a count of 1. A later one conflicts on the
  // primary key session_id and is added to the row instead: `excluded.tokens` is the value the
  // insert would have stored, and the bare `tokens` is the stored one. A session at 4 messages and
  // 20 tokens that gets a message of 3 goes to 5 and 23. The closing semicolon is needed because
  // the text stands inside a trigger body.
  return "INSERT INTO chat_history_sizes (session_id, message_count, tokens) VALUES (" + row + ".session_id, 1, " +
         message_tokens(row) +
         ") ON CONFLICT (session_id) DO UPDATE SET message_count = message_count + 1, tokens = tokens + "
         "excluded.tokens;";
}

// The inverse of history_size_added(). Both must use the same message_tokens() expression, or the
// totals drift with every edit and delete. These counts also rely on the delete triggers firing:
// SQLite does not fire them for rows that INSERT OR REPLACE removes unless recursive_triggers is
// on, so a save that meets an existing message key should update the row, not replace it.
std::string history_size_removed(const std::string& row) {
  // A session at 5 messages and 23 tokens that loses one of 3 goes back to 4 and 20. COALESCE's
  // parentheses matter here: without them only the sender's part would be subtracted and the
  // content's part added. The last message leaves a row of zeros, which goes when the session
  // itself is deleted. If the row is already gone, the UPDATE matches nothing, so it makes no
  // difference whether a deleted session's messages or its size row go first.
  return "UPDATE chat_history_sizes SET message_count = message_count - 1, tokens = tokens - " + message_tokens(row) +
         " WHERE session_id = " + row + ".session_id;";
}

// Builds the list in ascending order, each entry a step number with the statements to run in the
// order written. The order carries meaning both between and within steps: step 19 numbers repeated
// keys again before it creates the unique index that would refuse them, and step 23 empties its
// table before it fills it from the messages that step 6's table holds.
std::vector<Migration> make_steps() {
  std::vector<Migration> steps;

  // Step 1 lays the base tables. CHECK (id = 1) limits app_state to a single row, and INSERT OR
  // IGNORE creates that row once, so a second run keeps the stored window and theme values. The
  // updated_at defaults apply on insert only, and no trigger here refreshes them, so an UPDATE has
  // to set the column itself. The `--` notes inside the raw strings are part of the SQL and end at
  // the line break: joining those lines would comment out the columns that follow.
  steps.push_back({1,
                   {
                       sql("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY)"),
                       sql(R"(CREATE TABLE IF NOT EXISTS app_state (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    theme_variant TEXT NOT NULL DEFAULT 'dark',
    sidebar_expanded INTEGER NOT NULL DEFAULT 1,
    active_project_idx INTEGER,
    window_width INTEGER,
    window_height INTEGER,
    window_x INTEGER,
    window_y INTEGER,
    last_screen TEXT DEFAULT 'dashboard',
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))"),
                       sql("INSERT OR IGNORE INTO app_state (id) VALUES (1)"),
                       sql(R"(CREATE TABLE IF NOT EXISTS open_projects (
    idx INTEGER PRIMARY KEY,
    project_id TEXT NOT NULL,
    name TEXT NOT NULL,
    path TEXT NOT NULL,
    color_name TEXT NOT NULL,
    color_hex TEXT NOT NULL,
    opened_at TEXT NOT NULL DEFAULT (datetime('now'))
))"),
                       sql(R"(CREATE TABLE IF NOT EXISTS global_agents (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    agent_type TEXT NOT NULL,
    model TEXT,
    system_prompt TEXT,
    skills TEXT, -- JSON array of skill IDs
    enabled INTEGER NOT NULL DEFAULT 1,
    temperature REAL NOT NULL DEFAULT 0.7,
    max_tokens INTEGER NOT NULL DEFAULT 8192,
    provider TEXT NOT NULL DEFAULT 'anthropic',
    is_global INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))"),
                       sql(R"(CREATE TABLE IF NOT EXISTS global_skills (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    skill_type TEXT NOT NULL, -- 'builtin', 'custom', 'mcp'
    config TEXT, -- JSON configuration
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))"),
                       sql(R"(CREATE TABLE IF NOT EXISTS global_tools (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    tool_type TEXT NOT NULL, -- 'builtin', 'mcp', 'custom'
    config TEXT, -- JSON configuration
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))"),
                       sql(R"(CREATE TABLE IF NOT EXISTS ai_providers (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    provider_type TEXT NOT NULL,
    api_key TEXT,
    api_endpoint TEXT,
    is_default INTEGER NOT NULL DEFAULT 0,
    enabled INTEGER NOT NULL DEFAULT 1,
    config TEXT, -- JSON for additional settings
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))"),
                       sql(R"(CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))"),
                       sql(R"(CREATE TABLE IF NOT EXISTS project_registry (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    path TEXT NOT NULL UNIQUE,
    color_name TEXT,
    color_hex TEXT,
    is_git_repo INTEGER DEFAULT 0,
    git_remote TEXT,
    pinned INTEGER DEFAULT 0,
    open_count INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    last_opened_at TEXT
))"),
                   }});

  // Step 2 serves files whose global_agents table was made before it had these four columns: step
  // 1's IF NOT EXISTS leaves such a table as it is. In a new file step 1 has already created them,
  // so nothing is added. The declarations lack NOT NULL, so in a file that gets its columns here
  // they can hold NULL, which step 1's table refuses.
  steps.push_back({2,
                   {
                       tolerated("global_agents", "temperature", "REAL DEFAULT 0.7"),
                       tolerated("global_agents", "max_tokens", "INTEGER DEFAULT 8192"),
                       tolerated("global_agents", "provider", "TEXT DEFAULT 'anthropic'"),
                       tolerated("global_agents", "is_global", "INTEGER DEFAULT 1"),
                   }});

  // Step 3 repeats the single-row pattern of app_state for global_toolbox_config. The insert names
  // only the id, so the fresh row has a budget of 15000 and NULL lists, and a reader has to take
  // NULL as no list given. A project's own row starts at 10000 if the insert names no budget. The
  // lists are JSON in plain TEXT columns, and SQLite does not check their form here.
  steps.push_back({3,
                   {
                       sql(R"(CREATE TABLE IF NOT EXISTS tool_registry (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT NOT NULL,
    category TEXT NOT NULL,
    scope TEXT NOT NULL DEFAULT 'global',
    project_id TEXT,
    keywords TEXT, -- JSON array
    defer_loading INTEGER NOT NULL DEFAULT 1,
    estimated_tokens INTEGER NOT NULL DEFAULT 100,
    dependencies TEXT, -- JSON array of tool IDs
    schema_json TEXT, -- Full tool schema JSON
    enabled INTEGER NOT NULL DEFAULT 1,
    source TEXT NOT NULL DEFAULT 'builtin', -- builtin, mcp, custom
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))"),
                       sql(R"(CREATE TABLE IF NOT EXISTS project_toolboxes (
    project_id TEXT PRIMARY KEY,
    always_active_categories TEXT, -- JSON array
    always_active_tools TEXT, -- JSON array
    excluded_tools TEXT, -- JSON array
    token_budget INTEGER NOT NULL DEFAULT 10000,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))"),
                       sql(R"(CREATE TABLE IF NOT EXISTS global_toolbox_config (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    core_tools TEXT, -- JSON array of tool IDs always loaded
    default_token_budget INTEGER NOT NULL DEFAULT 15000,
    auto_activate_categories TEXT, -- JSON array
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))"),
                       sql("INSERT OR IGNORE INTO global_toolbox_config (id) VALUES (1)"),
                   }});

  // Step 4 can insist on its additions because step 1 always leaves an app_state table. SQLite
  // refuses to add a NOT NULL column without a default other than NULL, so the defaults are needed
  // for more than convenience: they are also what the existing row reads as, namely 0, an empty
  // text and 0.
  steps.push_back({4,
                   {
                       required("app_state", "command_palette_open", "INTEGER NOT NULL DEFAULT 0"),
                       required("app_state", "command_palette_input", "TEXT NOT NULL DEFAULT ''"),
                       required("app_state", "command_palette_selected_index", "INTEGER NOT NULL DEFAULT 0"),
                   }});

  // Step 5's events and questions go with their session or kickoff through ON DELETE CASCADE,
  // which SQLite carries out only on a connection with foreign keys switched on. The event index
  // gives one session's events newest first. datetime('now') has a resolution of one second, so
  // events of the same second tie on timestamp, and the ascending id is what tells their order.
  steps.push_back(
      {5,
       {
           sql(R"(CREATE TABLE IF NOT EXISTS daemon_sessions (
    session_id TEXT PRIMARY KEY,
    project_path TEXT NOT NULL,
    name TEXT,
    executor TEXT NOT NULL DEFAULT 'claude',
    model TEXT,
    state TEXT NOT NULL DEFAULT 'idle',
    config_json TEXT NOT NULL,
    current_iteration INTEGER DEFAULT 0,
    total_cost REAL DEFAULT 0.0,
    total_tokens INTEGER DEFAULT 0,
    current_task_id TEXT,
    completed_tasks_json TEXT DEFAULT '[]',
    failed_tasks_json TEXT DEFAULT '[]',
    pid INTEGER,
    created_at TEXT DEFAULT (datetime('now')),
    started_at TEXT,
    completed_at TEXT,
    updated_at TEXT DEFAULT (datetime('now'))
))"),
           sql("CREATE INDEX IF NOT EXISTS idx_daemon_sessions_project ON daemon_sessions(project_path)"),
           sql("CREATE INDEX IF NOT EXISTS idx_daemon_sessions_state ON daemon_sessions(state)"),
           sql(R"(CREATE TABLE IF NOT EXISTS session_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    event_type TEXT NOT NULL,
    event_data TEXT NOT NULL,
    timestamp TEXT DEFAULT (datetime('now')),
    FOREIGN KEY (session_id) REFERENCES daemon_sessions(session_id) ON DELETE CASCADE
))"),
           sql("CREATE INDEX IF NOT EXISTS idx_session_events_session ON session_events(session_id, timestamp DESC)"),
           sql(R"(CREATE TABLE IF NOT EXISTS project_kickoffs (
    id TEXT PRIMARY KEY,
    project_path TEXT NOT NULL,
    project_name TEXT NOT NULL,
    initial_idea TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'interview',
    interview_json TEXT DEFAULT '{}',
    prd_json TEXT,
    tasks_json TEXT DEFAULT '[]',
    current_question_idx INTEGER DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT DEFAULT (datetime('now'))
))"),
           sql("CREATE INDEX IF NOT EXISTS idx_project_kickoffs_path ON project_kickoffs(project_path)"),
           sql(R"(CREATE TABLE IF NOT EXISTS kickoff_questions (
    id TEXT PRIMARY KEY,
    kickoff_id TEXT NOT NULL,
    question TEXT NOT NULL,
    category TEXT NOT NULL,
    rationale TEXT,
    hint TEXT,
    required INTEGER DEFAULT 1,
    order_idx INTEGER NOT NULL,
    answer TEXT,
    answered_at TEXT,
    follow_up_ids TEXT DEFAULT '[]',
    FOREIGN KEY (kickoff_id) REFERENCES project_kickoffs(id) ON DELETE CASCADE
))"),
           sql("CREATE INDEX IF NOT EXISTS idx_kickoff_questions_kickoff ON kickoff_questions(kickoff_id, order_idx)"),
       }});

  // In chat_messages, `id` is an INTEGER PRIMARY KEY and therefore the rowid itself, which the
  // search index of step 16 uses to find the text again. `message_id` is a different number, the
  // message's key within its session. The index made here does not keep that key unique; the one
  // from step 19 does. total_tokens exists from this step on, so step 11's addition of the same
  // name is skipped.
  steps.push_back(
      {6,
       {
           sql(R"(CREATE TABLE IF NOT EXISTS chat_sessions (
    id TEXT PRIMARY KEY,
    project_path TEXT,
    title TEXT NOT NULL,
    model TEXT DEFAULT 'claude-sonnet-4',
    system_prompt TEXT,
    total_messages INTEGER DEFAULT 0,
    total_tokens INTEGER DEFAULT 0,
    is_archived INTEGER DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now')),
    updated_at TEXT DEFAULT (datetime('now'))
))"),
           sql("CREATE INDEX IF NOT EXISTS idx_chat_sessions_project ON chat_sessions(project_path)"),
           sql("CREATE INDEX IF NOT EXISTS idx_chat_sessions_updated ON chat_sessions(updated_at DESC)"),
           sql(R"(CREATE TABLE IF NOT EXISTS chat_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    message_id INTEGER NOT NULL,
    sender TEXT NOT NULL,
    sender_name TEXT,
    content TEXT NOT NULL,
    thinking TEXT,
    tool_calls_json TEXT DEFAULT '[]',
    images_json TEXT DEFAULT '[]',
    tokens_used INTEGER DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now')),
    FOREIGN KEY (session_id) REFERENCES chat_sessions(id) ON DELETE CASCADE
))"),
           sql("CREATE INDEX IF NOT EXISTS idx_chat_messages_session ON chat_messages(session_id, message_id)"),
       }});

  // Step 7 stores a tracker's whole task list as one JSON array, so changing a single task means
  // writing the array again. The index on project_id is not unique and the column may be NULL: the
  // schema allows several trackers for a project and trackers without one.
  steps.push_back({7,
                   {
                       sql(R"(CREATE TABLE IF NOT EXISTS task_trackers (
    id INTEGER PRIMARY KEY,
    project_id TEXT,
    tasks_json TEXT NOT NULL DEFAULT '[]',
    updated_at TEXT DEFAULT (datetime('now'))
))"),
                       sql("CREATE INDEX IF NOT EXISTS idx_task_trackers_project ON task_trackers(project_id)"),
                   }});

  // Step 8's status and plan_type values are listed in SQL comments only. No CHECK enforces them,
  // so an unknown word is stored without complaint and readers must be ready for it. The
  // checkpoint index sorts step_number downwards within a task, which makes the latest checkpoint
  // of a task the first entry found.
  steps.push_back(
      {8,
       {
           // the reference to tasks(id) is kept as files made earlier carry it:
           // this database has no tasks table, so nothing can be inserted here
           sql(R"(CREATE TABLE IF NOT EXISTS execution_checkpoints (
    id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL,
    agent_id TEXT,
    step_number INTEGER NOT NULL,
    step_description TEXT,
    input_state TEXT, -- JSON serialized
    output_state TEXT, -- JSON serialized
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (task_id) REFERENCES tasks(id)
))"),
           sql("CREATE INDEX IF NOT EXISTS idx_execution_checkpoints_task ON execution_checkpoints(task_id, step_number DESC)"),
           sql(R"(CREATE TABLE IF NOT EXISTS autopilot_sessions (
    id TEXT PRIMARY KEY,
    plan_id TEXT NOT NULL,
    status TEXT NOT NULL, -- running, paused, completed, crashed
    current_task_id TEXT,
    progress_json TEXT, -- Full serialized state
    started_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    error_message TEXT
))"),
           sql("CREATE INDEX IF NOT EXISTS idx_autopilot_sessions_status ON autopilot_sessions(status)"),
           sql("CREATE INDEX IF NOT EXISTS idx_autopilot_sessions_plan ON autopilot_sessions(plan_id)"),
           sql(R"(CREATE TABLE IF NOT EXISTS agent_executions (
    id TEXT PRIMARY KEY,
    agent_id TEXT NOT NULL,
    task_id TEXT NOT NULL,
    started_at TEXT NOT NULL DEFAULT (datetime('now')),
    completed_at TEXT,
    status TEXT NOT NULL, -- running, completed, failed
    result_json TEXT,
    files_modified TEXT, -- JSON array
    error_message TEXT
))"),
           sql("CREATE INDEX IF NOT EXISTS idx_agent_executions_agent ON agent_executions(agent_id)"),
           sql("CREATE INDEX IF NOT EXISTS idx_agent_executions_task ON agent_executions(task_id)"),
           sql(R"(CREATE TABLE IF NOT EXISTS project_agents (
    id TEXT PRIMARY KEY,
    project_path TEXT NOT NULL,
    name TEXT NOT NULL,
    agent_type TEXT NOT NULL,
    config_json TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))"),
           sql("CREATE INDEX IF NOT EXISTS idx_project_agents_project ON project_agents(project_path)"),
           sql(R"(CREATE TABLE IF NOT EXISTS plans (
    id TEXT PRIMARY KEY,
    project_path TEXT NOT NULL,
    name TEXT NOT NULL,
    plan_type TEXT NOT NULL, -- feature, build, refactor, bugfix
    status TEXT NOT NULL, -- draft, ready_for_tasks, tasks_generated, in_progress, completed
    content TEXT,
    metadata_json TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))"),
           sql("CREATE INDEX IF NOT EXISTS idx_plans_project ON plans(project_path)"),
           sql("CREATE INDEX IF NOT EXISTS idx_plans_status ON plans(status)"),
       }});

  // Step 9 keeps a gate's result in three states: an insert that leaves `passed` out stores NULL,
  // not checked yet, which must not be read as 0, failed. A test result has no such state, its
  // `passed` is NOT NULL. The task_id columns carry no foreign key, so nothing removes these rows
  // when a task goes. The columns added to task_trackers give existing trackers
  // crash_recovery_enabled = 1 and no checkpoint.
  steps.push_back(
      {9,
       {
           sql(R"(CREATE TABLE IF NOT EXISTS task_quality_results (
    id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL,
    gate_id TEXT NOT NULL,
    gate_name TEXT NOT NULL,
    gate_type TEXT NOT NULL,
    required INTEGER NOT NULL DEFAULT 1,
    passed INTEGER, -- NULL = not checked, 0 = failed, 1 = passed
    error_message TEXT,
    checked_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
))"),
           sql("CREATE INDEX IF NOT EXISTS idx_task_quality_results_task ON task_quality_results(task_id)"),
           sql("CREATE INDEX IF NOT EXISTS idx_task_quality_results_gate ON task_quality_results(gate_id)"),
           sql(R"(CREATE TABLE IF NOT EXISTS task_test_results (
    id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL,
    test_name TEXT NOT NULL,
    passed INTEGER NOT NULL,
    duration_ms INTEGER NOT NULL DEFAULT 0,
    error_message TEXT,
    output TEXT,
    executed_at TEXT NOT NULL DEFAULT (datetime('now'))
))"),
           sql("CREATE INDEX IF NOT EXISTS idx_task_test_results_task ON task_test_results(task_id)"),
           sql(R"(CREATE TABLE IF NOT EXISTS task_execution_log (
    id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL,
    entry_type TEXT NOT NULL,
    agent TEXT,
    message TEXT NOT NULL,
    checkpoint_id TEXT,
    metadata_json TEXT, -- JSON for additional data
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
))"),
           sql("CREATE INDEX IF NOT EXISTS idx_task_execution_log_task ON task_execution_log(task_id, created_at DESC)"),
           tolerated("task_trackers", "crash_recovery_enabled", "INTEGER NOT NULL DEFAULT 1"),
           tolerated("task_trackers", "last_checkpoint_id", "TEXT"),
           tolerated("task_trackers", "last_checkpoint_at", "TEXT"),
       }});

  // Step 10 names the same four columns as step 2 and adds only those still absent. Adding a
  // column cannot change one that exists, so a file that got them in step 2 keeps them nullable,
  // and the NOT NULL here holds only for columns this step adds.
  steps.push_back({10,
                   {
                       tolerated("global_agents", "temperature", "REAL NOT NULL DEFAULT 0.7"),
                       tolerated("global_agents", "max_tokens", "INTEGER NOT NULL DEFAULT 8192"),
                       tolerated("global_agents", "provider", "TEXT NOT NULL DEFAULT 'anthropic'"),
                       tolerated("global_agents", "is_global", "INTEGER NOT NULL DEFAULT 1"),
                   }});

  // Step 11 logs usage per request and adds running totals to chat_sessions. A log row's
  // total_tokens is an ordinary column, not computed from the other two, so the writer has to keep
  // it equal to their sum. The reference to chat_sessions has no ON DELETE action: with foreign
  // keys switched on, a session that still has log rows cannot be deleted until they are removed
  // or their session_id is set to NULL.
  steps.push_back({11,
                   {
                       sql(R"(CREATE TABLE IF NOT EXISTS token_usage_logs (
    id TEXT PRIMARY KEY,
    session_id TEXT,
    project_path TEXT,
    request_id TEXT,
    timestamp DATETIME DEFAULT CURRENT_TIMESTAMP,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    total_tokens INTEGER NOT NULL DEFAULT 0,
    model_name TEXT,
    context_window_size INTEGER,
    context_usage_percent REAL,
    FOREIGN KEY (session_id) REFERENCES chat_sessions (id)
))"),
                       sql("CREATE INDEX IF NOT EXISTS idx_token_usage_session ON token_usage_logs(session_id)"),
                       sql("CREATE INDEX IF NOT EXISTS idx_token_usage_project ON token_usage_logs(project_path)"),
                       sql("CREATE INDEX IF NOT EXISTS idx_token_usage_timestamp ON token_usage_logs(timestamp)"),
                       tolerated("chat_sessions", "total_input_tokens", "INTEGER NOT NULL DEFAULT 0"),
                       tolerated("chat_sessions", "total_output_tokens", "INTEGER NOT NULL DEFAULT 0"),
                       tolerated("chat_sessions", "total_tokens", "INTEGER NOT NULL DEFAULT 0"),
                       tolerated("chat_sessions", "context_window_usage", "REAL NOT NULL DEFAULT 0.0"),
                       tolerated("chat_sessions", "request_count", "INTEGER NOT NULL DEFAULT 0"),
                       // a table of an earlier schema; files without it log the failure
                       tolerated("projects", "total_tokens_used", "INTEGER NOT NULL DEFAULT 0"),
                       tolerated("projects", "total_requests", "INTEGER NOT NULL DEFAULT 0"),
                       tolerated("projects", "last_token_reset", "DATETIME"),
                   }});

  // Existing rows read 'Chat' after this step. The column is separate from app_state.last_screen,
  // whose default is 'dashboard'.
  steps.push_back({12, {tolerated("open_projects", "last_screen", "TEXT NOT NULL DEFAULT 'Chat'")}});
  // Messages stored before this step read 0. A change of this flag alone fires neither the search
  // triggers of step 16 nor the size triggers of step 23, since their UPDATE OF lists do not name
  // it.
  steps.push_back({13, {tolerated("chat_messages", "is_partial", "BOOLEAN NOT NULL DEFAULT 0")}});
  // Both columns have no default, so existing sessions read NULL. parent_session_id is not
  // declared as a foreign key: deleting the parent leaves its forks in place with an id that no
  // longer leads to a row. The fork point is TEXT while chat_messages.message_id is INTEGER, so
  // code that reads both gets different types.
  steps.push_back({14,
                   {
                       tolerated("chat_sessions", "parent_session_id", "TEXT"),
                       tolerated("chat_sessions", "fork_point_message_id", "TEXT"),
                   }});

  // In step 15 a run starts as 'pending' with started_at and finished_at NULL until they are
  // written. scheduled_at has no default, so an insert without it fails, whereas created_at fills
  // itself in.
  steps.push_back({15,
                   {
                       sql(R"(CREATE TABLE IF NOT EXISTS cron_runs (
    id TEXT PRIMARY KEY,
    bot_id TEXT NOT NULL,
    scheduled_at TEXT NOT NULL,
    started_at TEXT,
    finished_at TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    output_summary TEXT,
    tokens_used INTEGER DEFAULT 0,
    cost_usd REAL DEFAULT 0.0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
))"),
                       sql("CREATE INDEX IF NOT EXISTS idx_cron_runs_bot ON cron_runs(bot_id)"),
                   }});

  // Step 16's index stores no copy of the message text: it reads it from chat_messages by rowid
  // and does not notice changes there, hence the three triggers. Writing to the column named like
  // the table itself gives FTS5 a command. 'delete' must receive the very text that was indexed,
  // or wrong entries stay behind, which is why the triggers pass old.content and the update
  // removes the old text before it adds the new one. The closing rebuild takes in messages stored
  // before the triggers existed.
  steps.push_back(
      {16,
       {
           sql("CREATE VIRTUAL TABLE IF NOT EXISTS chat_messages_fts USING fts5(content, content='chat_messages', "
               "content_rowid='rowid')"),
           sql(R"(CREATE TRIGGER IF NOT EXISTS chat_messages_fts_ai AFTER INSERT ON chat_messages BEGIN
    INSERT INTO chat_messages_fts(rowid, content) VALUES (new.rowid, new.content);
END)"),
           sql(R"(CREATE TRIGGER IF NOT EXISTS chat_messages_fts_ad AFTER DELETE ON chat_messages BEGIN
    INSERT INTO chat_messages_fts(chat_messages_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
END)"),
           sql(R"(CREATE TRIGGER IF NOT EXISTS chat_messages_fts_au AFTER UPDATE OF content ON chat_messages BEGIN
    INSERT INTO chat_messages_fts(chat_messages_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
    INSERT INTO chat_messages_fts(rowid, content) VALUES (new.rowid, new.content);
END)"),
           // 'rebuild' reads the index afresh from chat_messages; inserting the
           // rows a second time (a step run again) would corrupt the index
           sql("INSERT INTO chat_messages_fts(chat_messages_fts) VALUES ('rebuild')"),
       }});

  // Step 17 allows one job per repository, pull request, head commit and trigger: a second insert
  // of the same four fails, while a new commit or another trigger makes a new job. Within a job a
  // dedupe_key occurs once, but it may return in a later job, and idx_findings_dedupe finds it
  // across jobs. With foreign keys switched on, deleting a job removes its findings and, through
  // them, their feedback. The time columns here have no defaults, so the writer supplies
  // created_at.
  steps.push_back({17,
                   {
                       sql(R"(CREATE TABLE IF NOT EXISTS reviewer_jobs (
    id TEXT PRIMARY KEY,
    org_id TEXT NOT NULL,
    user_id TEXT,
    repo_full_name TEXT NOT NULL,
    pr_number INTEGER NOT NULL,
    pr_head_sha TEXT NOT NULL,
    mode TEXT NOT NULL,
    trigger TEXT NOT NULL,
    status TEXT NOT NULL,
    started_at TEXT,
    finished_at TEXT,
    cost_usd REAL NOT NULL DEFAULT 0,
    tokens_in INTEGER NOT NULL DEFAULT 0,
    tokens_out INTEGER NOT NULL DEFAULT 0,
    error_code TEXT,
    error_message TEXT,
    plan_id TEXT,
    created_at TEXT NOT NULL,
    UNIQUE(repo_full_name, pr_number, pr_head_sha, trigger)
))"),
                       sql(R"(CREATE TABLE IF NOT EXISTS reviewer_findings (
    id TEXT PRIMARY KEY,
    job_id TEXT NOT NULL REFERENCES reviewer_jobs(id) ON DELETE CASCADE,
    file_path TEXT NOT NULL,
    line_start INTEGER NOT NULL,
    line_end INTEGER NOT NULL,
    severity TEXT NOT NULL,
    rule_id TEXT,
    title TEXT NOT NULL,
    body_md TEXT NOT NULL,
    suggested_edit TEXT,
    dedupe_key TEXT NOT NULL,
    posted_github_comment_id INTEGER,
    dismissed_by_user BOOLEAN NOT NULL DEFAULT 0,
    dismissed_reason TEXT,
    created_at TEXT NOT NULL,
    UNIQUE(job_id, dedupe_key)
))"),
                       sql("CREATE INDEX IF NOT EXISTS idx_findings_dedupe ON reviewer_findings(dedupe_key)"),
                       sql("CREATE INDEX IF NOT EXISTS idx_findings_job ON reviewer_findings(job_id)"),
                       sql(R"(CREATE TABLE IF NOT EXISTS reviewer_org_config (
    org_id TEXT PRIMARY KEY,
    rules_yaml TEXT,
    rules_etag TEXT,
    zero_retention BOOLEAN NOT NULL DEFAULT 0,
    blocking_check BOOLEAN NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL
))"),
                       sql(R"(CREATE TABLE IF NOT EXISTS reviewer_gh_installations (
    installation_id INTEGER PRIMARY KEY,
    org_id TEXT NOT NULL,
    account_login TEXT NOT NULL,
    account_type TEXT NOT NULL,
    repos_allowlist TEXT,
    jwt_refresh_at TEXT,
    created_at TEXT NOT NULL
))"),
                       sql(R"(CREATE TABLE IF NOT EXISTS reviewer_feedback (
    id TEXT PRIMARY KEY,
    finding_id TEXT NOT NULL REFERENCES reviewer_findings(id) ON DELETE CASCADE,
    signal TEXT NOT NULL,
    user_id TEXT,
    reason TEXT,
    created_at TEXT NOT NULL
))"),
                   }});

  // In step 18 a rule's name is unique within its organisation, so two organisations can use the
  // same one. The words for check_type and severity_override stand only in SQL comments, with no
  // CHECK behind them, so the code that writes or reads a rule has to validate them. The two
  // columns added to reviewer_feedback are nullable, and feedback stored earlier reads NULL in
  // both.
  steps.push_back({18,
                   {
                       sql(R"(CREATE TABLE IF NOT EXISTS reviewer_custom_rules (
    id TEXT PRIMARY KEY,
    org_id TEXT NOT NULL,
    name TEXT NOT NULL,
    description TEXT,
    check_type TEXT NOT NULL DEFAULT 'regex', -- 'regex', 'ast' or 'contains'
    pattern TEXT NOT NULL, -- the regular expression, syntax-tree selector or literal
    language TEXT, -- language filter such as 'rust' or 'typescript'; NULL = all languages
    severity_override TEXT, -- 'critical', 'error', 'warning' or 'nit'
    message TEXT NOT NULL, -- human-readable message shown in findings
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (org_id, name)
))"),
                       required("reviewer_feedback", "rule_id", "TEXT"),
                       required("reviewer_feedback", "weekly_accuracy", "REAL"),
                   }});

  // Keys of one session once repeated (a key made from the row count
  // after a delete equals a kept row's, and saves then wrote both rows):
  // the rows of such a session are numbered again in the order they were
  // stored, and the index keeps every key unique from now on.
  steps.push_back({19,
                   {
                       sql(R"(WITH renumbered AS (
    SELECT rowid AS rid, ROW_NUMBER() OVER (PARTITION BY session_id ORDER BY rowid) AS n
    FROM chat_messages
    WHERE session_id IN (SELECT session_id FROM chat_messages GROUP BY session_id, message_id HAVING COUNT(*) > 1)
)
UPDATE chat_messages SET message_id = (SELECT n FROM renumbered WHERE rid = chat_messages.rowid)
WHERE rowid IN (SELECT rid FROM renumbered))"),
                       sql("CREATE UNIQUE INDEX IF NOT EXISTS idx_chat_messages_session_key "
                           "ON chat_messages(session_id, message_id)"),
                   }});

  // The code reviewer's GitHub App deliveries, each recorded once by its id,
  // and the time an installation was last changed.
  steps.push_back({20,
                   {
                       sql(R"(CREATE TABLE IF NOT EXISTS reviewer_webhook_events (
    delivery_id TEXT PRIMARY KEY,
    event_type TEXT NOT NULL,
    payload TEXT NOT NULL,
    created_at TEXT NOT NULL
))"),
                       required("reviewer_gh_installations", "updated_at", "TEXT"),
                   }});

  // The desktop's local reviews keep their job with the checkout it read
  // its rules from, and every finished review records what it cost.
  steps.push_back({21,
                   {
                       required("reviewer_jobs", "local_repo_path", "TEXT"),
                       sql(R"(CREATE TABLE IF NOT EXISTS reviewer_usage_events (
    id INTEGER PRIMARY KEY,
    org_id TEXT NOT NULL,
    review_id TEXT,
    ts TEXT NOT NULL,
    tokens_in INTEGER NOT NULL DEFAULT 0,
    tokens_out INTEGER NOT NULL DEFAULT 0,
    cost_usd_cents INTEGER NOT NULL DEFAULT 0
))"),
                       sql("CREATE INDEX IF NOT EXISTS idx_usage_events_org_ts ON reviewer_usage_events(org_id, ts)"),
                   }});

  // The organisation audit log (billing actions append to it; the export
  // reads it by organisation and time) with each row chained to the
  // previous one of its organisation by hash, and each organisation's plan
  // and billing-service identifiers.
  steps.push_back({22,
                   {
                       sql(R"(CREATE TABLE IF NOT EXISTS reviewer_audit_log (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT UNIQUE,
    org_id TEXT,
    ts TEXT,
    actor TEXT,
    action TEXT,
    resource TEXT,
    result TEXT,
    details_json TEXT,
    created_at TEXT,
    prev_hash TEXT,
    hash TEXT
))"),
                       sql("CREATE INDEX IF NOT EXISTS idx_reviewer_audit_log_org_ts ON reviewer_audit_log(org_id, ts)"),
                       sql(R"(CREATE TABLE IF NOT EXISTS org_billing (
    org_id TEXT PRIMARY KEY,
    plan TEXT NOT NULL DEFAULT 'free',
    status TEXT NOT NULL DEFAULT 'active',
    stripe_customer_id TEXT,
    stripe_subscription_id TEXT,
    updated_at TEXT
))"),
                   }});

  // What each session's history holds, kept by triggers as rows are added,
  // changed and removed, so that the size check before a turn reads one row
  // instead of every message of the session. A row counts its byte lengths,
  // each rounded up to whole four-byte tokens; the step fills the table
  // afresh from the messages, so running it again leaves it right.
  steps.push_back(
      {23,
       {
           sql(R"(CREATE TABLE IF NOT EXISTS chat_history_sizes (
    session_id TEXT PRIMARY KEY,
    message_count INTEGER NOT NULL DEFAULT 0,
    tokens INTEGER NOT NULL DEFAULT 0
))"),
           sql("CREATE TRIGGER IF NOT EXISTS chat_history_sizes_ai AFTER INSERT ON chat_messages BEGIN " +
               history_size_added("new") + " END"),
           sql("CREATE TRIGGER IF NOT EXISTS chat_history_sizes_ad AFTER DELETE ON chat_messages BEGIN " +
               history_size_removed("old") + " END"),
           sql("CREATE TRIGGER IF NOT EXISTS chat_history_sizes_au AFTER UPDATE OF session_id, sender, "
               "content ON chat_messages BEGIN " +
               history_size_removed("old") + " " + history_size_added("new") + " END"),
           sql(R"(CREATE TRIGGER IF NOT EXISTS chat_history_sizes_session_ad AFTER DELETE ON chat_sessions BEGIN
    DELETE FROM chat_history_sizes WHERE session_id = old.id;
END)"),
           sql("DELETE FROM chat_history_sizes"),
           sql("INSERT INTO chat_history_sizes (session_id, message_count, tokens) SELECT session_id, "
               "COUNT(*), SUM(" +
               message_tokens("chat_messages") + ") FROM chat_messages GROUP BY session_id"),
       }});

  // A further change belongs in a new step 24 added just before this line. Editing a CREATE above
  // reaches new files only, since IF NOT EXISTS keeps an existing table or trigger as it was. The
  // same goes for message_tokens(): a changed formula needs a step that drops the size triggers,
  // creates them again and refills chat_history_sizes, otherwise old rows and old triggers go on
  // counting the former way.
  return steps;
}

}  // namespace

// Hands out a view of the one list, not a copy. The caller owns nothing and can keep the span for
// as long as the program's static objects live.
std::span<const sqlite::Migration> migrations() {
  // Built on the first call and kept. C++ guarantees that threads calling at the same time wait
  // for a single construction, and that a construction that throws is tried again on the next
  // call.
  static const std::vector<Migration> steps = make_steps();
  // The vector is const and never grows after this, so the span's pointer and length stay right. A
  // non-static local here would leave the caller with a view of freed memory.
  return steps;
}

}  // namespace corvanta::database
