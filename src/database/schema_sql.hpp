/*
 * Supplies fixed SQL texts that callers run unchanged, in two groups: the current layouts and the
 * frozen layouts that individual migration steps start from. The current table texts use IF NOT
 * EXISTS and can be run repeatedly, but they never alter a table that exists. A new column
 * therefore has to be added here and also reach existing files through an ALTER or a rebuild. The
 * frozen texts must stay as they are, because later steps build on exactly those columns. The
 * seeds fit only a proxy_config that has app_type, so that table must be in its per-app form
 * before they run.
 */
#pragma once
// The SQL text of the tables and indexes, shared by table creation, the ladder and the rebuilds.
// Internal to the database module.

#include <array>
#include <string>
#include <string_view>

namespace tallowby::database::schema_sql {

// The key is the pair (id, app_type), so one id can exist once under each app_type, and child
// tables must refer to both columns. The '{}' default of meta is plain SQL here; passing this text
// through fmt::format would turn it into a placeholder. The table does not itself limit is_current
// to one row per app_type. Files whose table lacks in_failover_queue get it from a later step of
// create_tables.
inline constexpr std::string_view kProviders = R"(CREATE TABLE IF NOT EXISTS providers (
    id TEXT NOT NULL,
    app_type TEXT NOT NULL,
    name TEXT NOT NULL,
    settings_config TEXT NOT NULL,
    website_url TEXT,
    category TEXT,
    created_at INTEGER,
    sort_index INTEGER,
    notes TEXT,
    icon TEXT,
    icon_color TEXT,
    meta TEXT NOT NULL DEFAULT '{}',
    is_current BOOLEAN NOT NULL DEFAULT 0,
    in_failover_queue BOOLEAN NOT NULL DEFAULT 0,
    PRIMARY KEY (id, app_type)
))";

inline constexpr std::string_view kProviderEndpoints =
    R"(CREATE TABLE IF NOT EXISTS provider_endpoints (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    provider_id TEXT NOT NULL,
    app_type TEXT NOT NULL,
    url TEXT NOT NULL,
    added_at INTEGER,
    FOREIGN KEY (provider_id, app_type) REFERENCES providers(id, app_type) ON DELETE CASCADE
))";

// One row per server with one flag column per tool, so supporting another tool needs a new column
// here and an ALTER for existing files. The flags differ from those of skills: enabled_pi and
// enabled_omp appear only here, so a column list cannot be shared blindly between the two tables.
// Flags default to 0, which leaves a new server off for each tool the insert does not name.
inline constexpr std::string_view kMcpServers = R"(CREATE TABLE IF NOT EXISTS mcp_servers (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    server_config TEXT NOT NULL,
    description TEXT,
    homepage TEXT,
    docs TEXT,
    tags TEXT NOT NULL DEFAULT '[]',
    enabled_claude BOOLEAN NOT NULL DEFAULT 0,
    enabled_codex BOOLEAN NOT NULL DEFAULT 0,
    enabled_gemini BOOLEAN NOT NULL DEFAULT 0,
    enabled_grokbuild BOOLEAN NOT NULL DEFAULT 0,
    enabled_opencode BOOLEAN NOT NULL DEFAULT 0,
    enabled_mcode BOOLEAN NOT NULL DEFAULT 0,
    enabled_agy BOOLEAN NOT NULL DEFAULT 0,
    enabled_kimi BOOLEAN NOT NULL DEFAULT 0,
    enabled_dsh BOOLEAN NOT NULL DEFAULT 0,
    enabled_copilot BOOLEAN NOT NULL DEFAULT 0,
    enabled_workbuddy BOOLEAN NOT NULL DEFAULT 0,
    enabled_codebuddy BOOLEAN NOT NULL DEFAULT 0,
    enabled_hermes BOOLEAN NOT NULL DEFAULT 0,
    enabled_pi BOOLEAN NOT NULL DEFAULT 0,
    enabled_omp BOOLEAN NOT NULL DEFAULT 0,
    enabled_zcode BOOLEAN NOT NULL DEFAULT 0,
    enabled_qoder BOOLEAN NOT NULL DEFAULT 0
))";

// Unlike the tool flags of mcp_servers and skills, enabled defaults to 1, so an insert that leaves
// it out creates an active prompt. Both timestamps may be NULL, and readers have to allow for
// that.
inline constexpr std::string_view kPrompts = R"(CREATE TABLE IF NOT EXISTS prompts (
    id TEXT NOT NULL,
    app_type TEXT NOT NULL,
    name TEXT NOT NULL,
    content TEXT NOT NULL,
    description TEXT,
    enabled BOOLEAN NOT NULL DEFAULT 1,
    created_at INTEGER,
    updated_at INTEGER,
    PRIMARY KEY (id, app_type)
))";

// Column order is not the same in every file. ADD COLUMN appends, so a table grown from
// kSkillsV3Initial has enabled_opencode after installed_at, while a new one has it before.
// Statements should name their columns and not rely on positions. directory is required but not
// unique; only id identifies a row.
inline constexpr std::string_view kSkills = R"(CREATE TABLE IF NOT EXISTS skills (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    directory TEXT NOT NULL,
    repo_owner TEXT,
    repo_name TEXT,
    repo_branch TEXT DEFAULT 'main',
    readme_url TEXT,
    enabled_claude BOOLEAN NOT NULL DEFAULT 0,
    enabled_codex BOOLEAN NOT NULL DEFAULT 0,
    enabled_gemini BOOLEAN NOT NULL DEFAULT 0,
    enabled_grokbuild BOOLEAN NOT NULL DEFAULT 0,
    enabled_opencode BOOLEAN NOT NULL DEFAULT 0,
    enabled_mcode BOOLEAN NOT NULL DEFAULT 0,
    enabled_agy BOOLEAN NOT NULL DEFAULT 0,
    enabled_kimi BOOLEAN NOT NULL DEFAULT 0,
    enabled_dsh BOOLEAN NOT NULL DEFAULT 0,
    enabled_copilot BOOLEAN NOT NULL DEFAULT 0,
    enabled_workbuddy BOOLEAN NOT NULL DEFAULT 0,
    enabled_codebuddy BOOLEAN NOT NULL DEFAULT 0,
    enabled_zcode BOOLEAN NOT NULL DEFAULT 0,
    enabled_qoder BOOLEAN NOT NULL DEFAULT 0,
    enabled_hermes BOOLEAN NOT NULL DEFAULT 0,
    installed_at INTEGER NOT NULL DEFAULT 0,
    content_hash TEXT,
    updated_at INTEGER NOT NULL DEFAULT 0,
    repo_host TEXT
))";

// The third skills layout as the step from version 2 to 3 creates it; later steps add the rest.
inline constexpr std::string_view kSkillsV3Initial = R"(CREATE TABLE skills (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    directory TEXT NOT NULL,
    repo_owner TEXT,
    repo_name TEXT,
    repo_branch TEXT DEFAULT 'main',
    readme_url TEXT,
    enabled_claude BOOLEAN NOT NULL DEFAULT 0,
    enabled_codex BOOLEAN NOT NULL DEFAULT 0,
    enabled_gemini BOOLEAN NOT NULL DEFAULT 0,
    installed_at INTEGER NOT NULL DEFAULT 0
))";

// The second skills layout (one row per directory and tool).
inline constexpr std::string_view kSkillsV2 = R"(CREATE TABLE skills (
    directory TEXT NOT NULL,
    app_type TEXT NOT NULL,
    installed BOOLEAN NOT NULL DEFAULT 0,
    installed_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (directory, app_type)
))";

// The primary key on key is what lets INSERT OR REPLACE overwrite a setting, as the profile step
// of table creation does. value may be NULL, so a row that exists can still hold no value.
inline constexpr std::string_view kSettings =
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT)";

// proxy_config as table creation makes it: without live_takeover_active, which the ALTER TABLE
// that follows always adds.
inline constexpr std::string_view kProxyConfig = R"(CREATE TABLE IF NOT EXISTS proxy_config (
    app_type TEXT PRIMARY KEY CHECK (app_type IN ('claude','codex','gemini','grokbuild','agy')),
    proxy_enabled INTEGER NOT NULL DEFAULT 0,
    listen_address TEXT NOT NULL DEFAULT '127.0.0.1',
    listen_port INTEGER NOT NULL DEFAULT 15721,
    enable_logging INTEGER NOT NULL DEFAULT 1,
    enabled INTEGER NOT NULL DEFAULT 0,
    auto_failover_enabled INTEGER NOT NULL DEFAULT 0,
    max_retries INTEGER NOT NULL DEFAULT 3,
    streaming_first_byte_timeout INTEGER NOT NULL DEFAULT 60,
    streaming_idle_timeout INTEGER NOT NULL DEFAULT 120,
    non_streaming_timeout INTEGER NOT NULL DEFAULT 600,
    circuit_failure_threshold INTEGER NOT NULL DEFAULT 4,
    circuit_success_threshold INTEGER NOT NULL DEFAULT 2,
    circuit_timeout_seconds INTEGER NOT NULL DEFAULT 60,
    circuit_error_rate_threshold REAL NOT NULL DEFAULT 0.6,
    circuit_min_requests INTEGER NOT NULL DEFAULT 10,
    default_cost_multiplier TEXT NOT NULL DEFAULT '1',
    pricing_model_source TEXT NOT NULL DEFAULT 'response',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))";

// The full current proxy_config layout under `name` (a name of the program's own).
std::string proxy_config_full(std::string_view name);

// Holds at most one row per provider and app_type. A row inserted with only the required columns
// starts out healthy with 0 failures, but updated_at has no default and must be given. With
// foreign keys enforced, a row for an unknown provider is refused, and deleting the provider
// removes its row.
inline constexpr std::string_view kProviderHealth =
    R"(CREATE TABLE IF NOT EXISTS provider_health (
    provider_id TEXT NOT NULL,
    app_type TEXT NOT NULL,
    is_healthy INTEGER NOT NULL DEFAULT 1,
    consecutive_failures INTEGER NOT NULL DEFAULT 0,
    last_success_at TEXT,
    last_failure_at TEXT,
    last_error TEXT,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (provider_id, app_type),
    FOREIGN KEY (provider_id, app_type) REFERENCES providers(id, app_type) ON DELETE CASCADE
))";

// The primary key rejects a second row with the same request_id. There is no foreign key to
// providers, so log rows stay when a provider is deleted. Costs are stored as text, which keeps
// their decimal digits as written; SQL arithmetic on them converts to numbers first. The 'proxy'
// default of data_source is the same word that the de-duplication index puts in place of NULL, and
// the two must stay equal.
inline constexpr std::string_view kProxyRequestLogs =
    R"(CREATE TABLE IF NOT EXISTS proxy_request_logs (
    request_id TEXT PRIMARY KEY,
    provider_id TEXT NOT NULL,
    app_type TEXT NOT NULL,
    model TEXT NOT NULL,
    request_model TEXT,
    pricing_model TEXT,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    cache_read_tokens INTEGER NOT NULL DEFAULT 0,
    cache_creation_tokens INTEGER NOT NULL DEFAULT 0,
    input_token_semantics INTEGER NOT NULL DEFAULT 0,
    input_cost_usd TEXT NOT NULL DEFAULT '0',
    output_cost_usd TEXT NOT NULL DEFAULT '0',
    cache_read_cost_usd TEXT NOT NULL DEFAULT '0',
    cache_creation_cost_usd TEXT NOT NULL DEFAULT '0',
    total_cost_usd TEXT NOT NULL DEFAULT '0',
    latency_ms INTEGER NOT NULL,
    first_token_ms INTEGER,
    duration_ms INTEGER,
    status_code INTEGER NOT NULL,
    error_message TEXT,
    session_id TEXT,
    provider_type TEXT,
    is_streaming INTEGER NOT NULL DEFAULT 0,
    cost_multiplier TEXT NOT NULL DEFAULT '1.0',
    created_at INTEGER NOT NULL,
    data_source TEXT NOT NULL DEFAULT 'proxy'
))";

// proxy_request_logs as the step from version 1 to 2 creates it when missing.
inline constexpr std::string_view kProxyRequestLogsV2 =
    R"(CREATE TABLE IF NOT EXISTS proxy_request_logs (
    request_id TEXT PRIMARY KEY,
    provider_id TEXT NOT NULL,
    app_type TEXT NOT NULL,
    model TEXT NOT NULL,
    request_model TEXT,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    cache_read_tokens INTEGER NOT NULL DEFAULT 0,
    cache_creation_tokens INTEGER NOT NULL DEFAULT 0,
    input_token_semantics INTEGER NOT NULL DEFAULT 0,
    input_cost_usd TEXT NOT NULL DEFAULT '0',
    output_cost_usd TEXT NOT NULL DEFAULT '0',
    cache_read_cost_usd TEXT NOT NULL DEFAULT '0',
    cache_creation_cost_usd TEXT NOT NULL DEFAULT '0',
    total_cost_usd TEXT NOT NULL DEFAULT '0',
    latency_ms INTEGER NOT NULL,
    first_token_ms INTEGER,
    duration_ms INTEGER,
    status_code INTEGER NOT NULL,
    error_message TEXT,
    session_id TEXT,
    provider_type TEXT,
    is_streaming INTEGER NOT NULL DEFAULT 0,
    cost_multiplier TEXT NOT NULL DEFAULT '1.0',
    created_at INTEGER NOT NULL
))";

// Prices are decimal text and not REAL, so they are stored without binary rounding. An insert must
// give the input and output prices, while omitted cache prices become '0' and not NULL.
inline constexpr std::string_view kModelPricing = R"(CREATE TABLE IF NOT EXISTS model_pricing (
    model_id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    input_cost_per_million TEXT NOT NULL,
    output_cost_per_million TEXT NOT NULL,
    cache_read_cost_per_million TEXT NOT NULL DEFAULT '0',
    cache_creation_cost_per_million TEXT NOT NULL DEFAULT '0'
))";

// Keeps many rows per provider. As no foreign key ties them to providers, they outlast a deleted
// provider, and provider_name still labels them. The optional columns leave room for a check that
// got no HTTP status or response time.
inline constexpr std::string_view kStreamCheckLogs =
    R"(CREATE TABLE IF NOT EXISTS stream_check_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    provider_id TEXT NOT NULL,
    provider_name TEXT NOT NULL,
    app_type TEXT NOT NULL,
    status TEXT NOT NULL,
    success INTEGER NOT NULL,
    message TEXT NOT NULL,
    response_time_ms INTEGER,
    http_status INTEGER,
    model_used TEXT,
    retry_count INTEGER DEFAULT 0,
    tested_at INTEGER NOT NULL
))";

// app_type alone is the key, so there is at most one backup per app, and a second plain INSERT for
// the same app fails. The accepted names are not restricted here, unlike in proxy_config.
inline constexpr std::string_view kProxyLiveBackup =
    R"(CREATE TABLE IF NOT EXISTS proxy_live_backup (
    app_type TEXT PRIMARY KEY,
    original_config TEXT NOT NULL,
    backed_up_at TEXT NOT NULL
))";

// request_model and pricing_model default to '' and refuse NULL because SQLite treats NULLs in
// such a key as distinct, which would let one group occur twice. Since both belong to the primary
// key, the first layout cannot be brought to this one by ADD COLUMN alone. avg_latency_ms is a
// mean, so combining rows needs request_count as the weight: 2 requests at 100 and 1 at 400 give
// 200, not 250.
inline constexpr std::string_view kUsageDailyRollups =
    R"(CREATE TABLE IF NOT EXISTS usage_daily_rollups (
    date TEXT NOT NULL,
    app_type TEXT NOT NULL,
    provider_id TEXT NOT NULL,
    model TEXT NOT NULL,
    request_model TEXT NOT NULL DEFAULT '',
    pricing_model TEXT NOT NULL DEFAULT '',
    request_count INTEGER NOT NULL DEFAULT 0,
    success_count INTEGER NOT NULL DEFAULT 0,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    cache_read_tokens INTEGER NOT NULL DEFAULT 0,
    cache_creation_tokens INTEGER NOT NULL DEFAULT 0,
    input_token_semantics INTEGER NOT NULL DEFAULT 0,
    total_cost_usd TEXT NOT NULL DEFAULT '0',
    avg_latency_ms INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (date, app_type, provider_id, model, request_model, pricing_model)
))";

// The first usage_daily_rollups layout (step from version 5 to 6).
inline constexpr std::string_view kUsageDailyRollupsV6 =
    R"(CREATE TABLE IF NOT EXISTS usage_daily_rollups (
    date TEXT NOT NULL,
    app_type TEXT NOT NULL,
    provider_id TEXT NOT NULL,
    model TEXT NOT NULL,
    request_count INTEGER NOT NULL DEFAULT 0,
    success_count INTEGER NOT NULL DEFAULT 0,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    cache_read_tokens INTEGER NOT NULL DEFAULT 0,
    cache_creation_tokens INTEGER NOT NULL DEFAULT 0,
    total_cost_usd TEXT NOT NULL DEFAULT '0',
    avg_latency_ms INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (date, app_type, provider_id, model)
))";

// One row per file path. The last three columns accept NULL and have no default, so rows written
// before a column existed hold NULL there, and a reader must treat that as nothing recorded. It
// also lets ADD COLUMN work on filled tables, since SQLite refuses a new NOT NULL column without a
// default.
inline constexpr std::string_view kSessionLogSync =
    R"(CREATE TABLE IF NOT EXISTS session_log_sync (
    file_path TEXT PRIMARY KEY,
    last_modified INTEGER NOT NULL,
    last_line_offset INTEGER NOT NULL DEFAULT 0,
    last_synced_at INTEGER NOT NULL,
    last_byte_offset INTEGER,
    last_tail_fingerprint INTEGER,
    parser_state TEXT
))";

// The first session_log_sync layout (step from version 7 to 8).
inline constexpr std::string_view kSessionLogSyncV8 =
    R"(CREATE TABLE IF NOT EXISTS session_log_sync (
    file_path TEXT PRIMARY KEY,
    last_modified INTEGER NOT NULL,
    last_line_offset INTEGER NOT NULL DEFAULT 0,
    last_synced_at INTEGER NOT NULL
))";

// Request ids are unique only within one data_source. semantic_id is not unique, so several
// request ids may share one, and finding them relies on the separate index below.
inline constexpr std::string_view kSessionUsageDedup =
    R"(CREATE TABLE IF NOT EXISTS session_usage_dedup (
    data_source TEXT NOT NULL,
    request_id TEXT NOT NULL,
    semantic_id TEXT NOT NULL,
    has_entry_id INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (data_source, request_id)
))";

// Must run after the table exists. The column order suits lookups that fix data_source and
// semantic_id; has_entry_id comes last so that such a lookup can read it from the index without
// visiting the table.
inline constexpr std::string_view kSessionUsageDedupIndex =
    "CREATE INDEX IF NOT EXISTS idx_session_usage_dedup_semantic ON session_usage_dedup"
    "(data_source, semantic_id, has_entry_id)";

// Names may repeat, as only id is unique. sort_order may be NULL, and SQLite places NULL before
// every number in ascending order, so unsorted profiles come first unless a query says otherwise.
inline constexpr std::string_view kProfiles = R"(CREATE TABLE IF NOT EXISTS profiles (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    payload TEXT NOT NULL,
    sort_order INTEGER,
    created_at INTEGER,
    updated_at INTEGER
))";

// Needs in_failover_queue, so table creation runs it after adding that column; earlier it would
// fail on an older file. With app_type and the flag fixed, rows come out in sort_index order
// without a separate sort.
inline constexpr std::string_view kProvidersFailoverIndex =
    "CREATE INDEX IF NOT EXISTS idx_providers_failover ON providers"
    "(app_type, in_failover_queue, sort_index)";

// The default rows of the per-app proxy_config table; existing rows are kept.
inline constexpr std::array<std::string_view, 5> kProxyConfigSeeds = {
    "INSERT OR IGNORE INTO proxy_config (app_type, max_retries, streaming_first_byte_timeout, "
    "streaming_idle_timeout, non_streaming_timeout, circuit_failure_threshold, "
    "circuit_success_threshold, circuit_timeout_seconds, circuit_error_rate_threshold, "
    "circuit_min_requests) VALUES ('claude', 6, 90, 180, 600, 8, 3, 90, 0.7, 15)",
    "INSERT OR IGNORE INTO proxy_config (app_type, max_retries, streaming_first_byte_timeout, "
    "streaming_idle_timeout, non_streaming_timeout, circuit_failure_threshold, "
    "circuit_success_threshold, circuit_timeout_seconds, circuit_error_rate_threshold, "
    "circuit_min_requests) VALUES ('codex', 3, 60, 120, 600, 4, 2, 60, 0.6, 10)",
    "INSERT OR IGNORE INTO proxy_config (app_type, max_retries, streaming_first_byte_timeout, "
    "streaming_idle_timeout, non_streaming_timeout, circuit_failure_threshold, "
    "circuit_success_threshold, circuit_timeout_seconds, circuit_error_rate_threshold, "
    "circuit_min_requests) VALUES ('gemini', 5, 60, 120, 600, 4, 2, 60, 0.6, 10)",
    "INSERT OR IGNORE INTO proxy_config (app_type, max_retries, streaming_first_byte_timeout, "
    "streaming_idle_timeout, non_streaming_timeout, circuit_failure_threshold, "
    "circuit_success_threshold, circuit_timeout_seconds, circuit_error_rate_threshold, "
    "circuit_min_requests) VALUES ('grokbuild', 3, 60, 120, 600, 4, 2, 60, 0.6, 10)",
    "INSERT OR IGNORE INTO proxy_config (app_type, max_retries, streaming_first_byte_timeout, "
    "streaming_idle_timeout, non_streaming_timeout, circuit_failure_threshold, "
    "circuit_success_threshold, circuit_timeout_seconds, circuit_error_rate_threshold, "
    "circuit_min_requests) VALUES ('agy', 3, 60, 120, 600, 4, 2, 60, 0.6, 10)",
};

}  // namespace tallowby::database::schema_sql
