#pragma once
// The multi-app configuration file of older releases (config.json in the application
// directory): its record, the load that brings old layouts up to date (and writes the file back
// with a .bak copy), and the display order of the tools. Start-up loads it once, before the
// database exists, and hands the record on to the database migration.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/legacy_skill_store.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "models/app_type.hpp"
#include "models/record.hpp"

namespace tallowby::app {

inline constexpr std::string_view kLegacyConfigLogTarget = "tallowby_lib::app_config";

// One tool's providers (id -> provider object, file order) and its current provider id.
struct ProviderManager {
  models::OrderedMap<json::Value> providers;
  std::string current;
};

// An older per-tool MCP list: server id -> free-form entry.
struct McpConfig {
  models::OrderedMap<json::Value> servers;
};

struct McpRoot {
  // The unified list (server id -> unified server object); absent in files that predate it.
  std::optional<models::OrderedMap<json::Value>> servers;
  McpConfig claude, claude_desktop, codex, gemini, grokbuild, opencode, openclaw, hermes;
};

struct PromptConfig {
  models::OrderedMap<json::Value> prompts;
};

struct PromptRoot {
  PromptConfig claude, claude_desktop, codex, gemini, grokbuild, opencode, openclaw, hermes;
  bool all_empty() const;
  // The section of a tool, or null for a tool beyond the eight sections.
  PromptConfig* section(models::AppType app);
};

struct CommonConfigSnippets {
  std::optional<std::string> claude, codex, gemini, opencode, openclaw, hermes;
};

McpRoot default_mcp_root();

struct MultiAppConfig {
  std::uint32_t version = 2;
  std::map<std::string, ProviderManager> apps;
  McpRoot mcp = default_mcp_root();
  PromptRoot prompts;
  SkillStore skills = default_skill_store();
  CommonConfigSnippets common_config_snippets;
  std::optional<std::string> claude_common_config_snippet;
};

// Version 2, the ten standard app entries (empty), a unified MCP list that is present and empty.
MultiAppConfig default_multi_app_config();

// The record as written: version, the tool sections, mcp, prompts, skills, snippets.
json::Value multi_app_config_to_value(const MultiAppConfig& config);
models::ReadResult<MultiAppConfig> multi_app_config_from_value(const json::Value& value);

// Where a tool keeps its prompt file (CLAUDE.md, AGENTS.md, ...).
using PromptFilePathFn = std::function<Result<std::filesystem::path>(models::AppType)>;

// Reads <app_dir>/config.json, applies the migrations and writes the file back when they
// changed it. A file that is not there starts from the default record; a file that is there but
// cannot be read is an error and is never replaced.
Result<MultiAppConfig> load_multi_app_config(const std::filesystem::path& app_dir,
                                             const PromptFilePathFn& prompt_file_path);
// Copies config.json to config.json.bak (a failed copy is only a warning) and writes the record
// with sorted keys.
Status save_multi_app_config(const std::filesystem::path& app_dir, const MultiAppConfig& config);

// Builds mcp.servers from the claude/codex/gemini/opencode lists; false when already unified.
bool migrate_mcp_to_unified(MultiAppConfig& config);
// Imports the tool's prompt file as one prompt; true when one was added.
Result<bool> auto_import_prompt_file(MultiAppConfig& config, models::AppType app,
                                     const PromptFilePathFn& prompt_file_path);

// Every tool once: the saved order first (unknown and repeated ids skipped), each missing tool
// right after its nearest canonical predecessor that is already placed.
std::vector<models::AppType> resolve_app_order(
    const std::optional<std::vector<std::string>>& saved_order);

const models::RecordDesc<ProviderManager>& record_desc(models::Tag<ProviderManager>);
const models::RecordDesc<McpConfig>& record_desc(models::Tag<McpConfig>);
const models::RecordDesc<McpRoot>& record_desc(models::Tag<McpRoot>);
const models::RecordDesc<PromptConfig>& record_desc(models::Tag<PromptConfig>);
const models::RecordDesc<PromptRoot>& record_desc(models::Tag<PromptRoot>);
const models::RecordDesc<CommonConfigSnippets>& record_desc(models::Tag<CommonConfigSnippets>);
const models::RecordDesc<MultiAppConfig>& record_desc(models::Tag<MultiAppConfig>);

}  // namespace tallowby::app

TALLOWBY_RECORD_EXTERN(::tallowby::app::ProviderManager);
TALLOWBY_RECORD_EXTERN(::tallowby::app::McpConfig);
TALLOWBY_RECORD_EXTERN(::tallowby::app::McpRoot);
TALLOWBY_RECORD_EXTERN(::tallowby::app::PromptConfig);
TALLOWBY_RECORD_EXTERN(::tallowby::app::PromptRoot);
TALLOWBY_RECORD_EXTERN(::tallowby::app::CommonConfigSnippets);
TALLOWBY_RECORD_EXTERN(::tallowby::app::MultiAppConfig);
