#pragma once
// OpenClaw's one JSON5 file (~/.openclaw/openclaw.json): locating and reading it, the health
// rules shown with every change, the section writer that splices one root member into the
// lossless document (everything else keeps its text) behind a changed-on-disk check and an
// owner-only backup with retention, and the providers, agent defaults, tools and environment
// sections built on it. Callers: this tool's writer record and the OpenClaw commands.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/openclaw_config.hpp"

namespace tallowby::tools::openclaw {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "tallowby_lib::openclaw_config";

struct HealthWarning {
  std::string code;
  std::string message;
  std::optional<std::string> path;
  json::Value to_json() const;  // {code, message, path?}
  friend bool operator==(const HealthWarning&, const HealthWarning&) = default;
};

struct WriteOutcome {
  std::optional<std::string> backup_path;
  std::vector<HealthWarning> warnings;
  json::Value to_json() const;  // {backupPath?, warnings?}
};

// ---- file -----------------------------------------------------------------------------------

// The override unchanged when set, else <home>/.openclaw. No environment variable.
fs::path openclaw_dir(const fs::path& home, const std::optional<fs::path>& dir_override);
fs::path config_path(const fs::path& dir);
// {"models": {"mode": "merge", "providers": {}}}: what readers see without a file.
json::Value default_document();

// The pure health rules, in rule order (unsupported tools.profile, legacy
// agents.defaults.timeout, non-object env.vars / env.shellEnv).
std::vector<HealthWarning> config_warnings(const json::Value& doc);

Result<json::Value> read_config(const fs::path& path);
// No file: no warnings; a file that does not parse: one "config_parse_failed" warning.
Result<std::vector<HealthWarning>> config_health(const fs::path& path);

// ---- section writer -------------------------------------------------------------------------

struct Files {
  fs::path config;
  // <application directory>/backups/openclaw
  fs::path backup_dir;
  std::uint32_t retain = 10;
  // The backup time stamp ("%Y%m%d_%H%M%S", local time) when not set.
  std::function<std::string()> timestamp;
  // Runs between the first read and the lock (a seam for tests that race the file).
  std::function<void()> before_lock;
};

// The text with root member `key` replaced by (or appended as) `value` printed as indented JSON;
// the writer's own line breaks follow the file's (CRLF when it uses them). `text` none: the
// missing-file template.
Result<std::string> splice_section(std::optional<std::string_view> text, std::string_view key,
                                   const json::Value& value);

Result<WriteOutcome> write_section(const Files& files, std::string_view key,
                                   const json::Value& value);

// ---- providers ------------------------------------------------------------------------------

// `models.providers` as an object in file order (empty when any level is missing or no object).
Result<json::Value> read_providers(const fs::path& path);
Result<std::optional<json::Value>> read_provider(const fs::path& path, const std::string& id);
// Entries that do not convert are skipped with a warning.
Result<std::vector<std::pair<std::string, models::OpenClawProviderConfig>>> read_provider_configs(
    const fs::path& path);
Result<WriteOutcome> upsert_provider(const Files& files, const std::string& id,
                                     const json::Value& value);
Result<WriteOutcome> upsert_provider_config(const Files& files, const std::string& id,
                                            const models::OpenClawProviderConfig& config);
// The last provider moves into the gap; an absent id writes nothing.
Result<WriteOutcome> remove_provider(const Files& files, const std::string& id);

// ---- agent defaults, tools, environment -----------------------------------------------------

Result<std::optional<models::OpenClawAgentsDefaults>> read_agents_defaults(const fs::path& path);
Result<std::optional<models::OpenClawDefaultModel>> read_default_model(const fs::path& path);
Result<std::optional<models::OpenClawModelCatalog>> read_default_models(const fs::path& path);
Result<models::OpenClawToolsConfig> read_tools(const fs::path& path);
// The `env` section as an object in file order (empty without one).
Result<json::Value> read_env(const fs::path& path);

Result<WriteOutcome> write_agents_defaults(const Files& files,
                                           const models::OpenClawAgentsDefaults& defaults);
Result<WriteOutcome> write_default_model(const Files& files,
                                         const models::OpenClawDefaultModel& model);
Result<WriteOutcome> write_default_models(const Files& files,
                                          const models::OpenClawModelCatalog& catalog);
Result<WriteOutcome> write_tools(const Files& files, const models::OpenClawToolsConfig& tools);
// `env` must be an object.
Result<WriteOutcome> write_env(const Files& files, const json::Value& env);

}  // namespace tallowby::tools::openclaw
