#pragma once
// The inline commands over the small configuration sections of OpenClaw, Hermes, OpenCode and
// ZCode, the live-settings read of any tool and Qoder's default model. Each is a thin call of
// its tool's reader or writer, answered on the interface thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/handler.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "models/hermes_config.hpp"
#include "models/openclaw_config.hpp"

namespace tallowby::services {
struct AppContext;
}

namespace tallowby::commands::tool_config {

using Ctx = std::shared_ptr<services::AppContext>;

// ---- OpenClaw ----
Result<std::vector<std::string>> get_openclaw_live_provider_ids();
Result<json::Value> get_openclaw_live_provider(std::string provider_id);
Result<json::Value> scan_openclaw_config_health();
Result<json::Value> get_openclaw_env();
Result<json::Value> set_openclaw_env(models::OpenClawEnvConfig env);
Result<models::OpenClawToolsConfig> get_openclaw_tools();
Result<json::Value> set_openclaw_tools(models::OpenClawToolsConfig tools);
Result<std::optional<models::OpenClawDefaultModel>> get_openclaw_default_model();
Result<json::Value> set_openclaw_default_model(models::OpenClawDefaultModel model);
Result<json::Value> get_openclaw_model_catalog();
Result<json::Value> set_openclaw_model_catalog(models::OpenClawModelCatalog catalog);
Result<std::optional<models::OpenClawAgentsDefaults>> get_openclaw_agents_defaults();
Result<json::Value> set_openclaw_agents_defaults(models::OpenClawAgentsDefaults defaults);

// ---- Hermes ----
Result<std::string> get_hermes_memory(models::MemoryKind kind);
Status set_hermes_memory(models::MemoryKind kind, std::string content);
Result<json::Value> get_hermes_memory_limits();
Result<json::Value> set_hermes_memory_enabled(models::MemoryKind kind, bool enabled);
Result<std::optional<models::HermesModelConfig>> get_hermes_model_config();
Result<std::vector<std::string>> get_hermes_live_provider_ids();

// ---- OpenCode, ZCode, any tool, Qoder ----
Result<std::vector<std::string>> get_opencode_live_provider_ids();
Result<std::optional<std::string>> get_opencode_default_model();
Status set_opencode_default_model(std::string model);
Result<std::vector<std::string>> get_zcode_live_provider_ids();
Result<std::size_t> import_zcode_providers_from_live(Ctx state);
Result<json::Value> read_live_provider_settings(Ctx state, std::string app);
Status set_qoder_default_model(Ctx state, std::string provider_id,
                               std::optional<std::string> model);

}  // namespace tallowby::commands::tool_config

#define TALLOWBY_TOOL_CONFIG_COMMANDS(X)                                            \
  X(&tallowby::commands::tool_config::get_openclaw_live_provider_ids)               \
  X(&tallowby::commands::tool_config::get_openclaw_live_provider, "providerId")     \
  X(&tallowby::commands::tool_config::scan_openclaw_config_health)                  \
  X(&tallowby::commands::tool_config::get_openclaw_env)                             \
  X(&tallowby::commands::tool_config::set_openclaw_env, "env")                      \
  X(&tallowby::commands::tool_config::get_openclaw_tools)                           \
  X(&tallowby::commands::tool_config::set_openclaw_tools, "tools")                  \
  X(&tallowby::commands::tool_config::get_openclaw_default_model)                   \
  X(&tallowby::commands::tool_config::set_openclaw_default_model, "model")          \
  X(&tallowby::commands::tool_config::get_openclaw_model_catalog)                   \
  X(&tallowby::commands::tool_config::set_openclaw_model_catalog, "catalog")        \
  X(&tallowby::commands::tool_config::get_openclaw_agents_defaults)                 \
  X(&tallowby::commands::tool_config::set_openclaw_agents_defaults, "defaults")     \
  X(&tallowby::commands::tool_config::get_hermes_memory, "kind")                    \
  X(&tallowby::commands::tool_config::set_hermes_memory, "kind", "content")         \
  X(&tallowby::commands::tool_config::get_hermes_memory_limits)                     \
  X(&tallowby::commands::tool_config::set_hermes_memory_enabled, "kind", "enabled") \
  X(&tallowby::commands::tool_config::get_hermes_model_config)                      \
  X(&tallowby::commands::tool_config::get_hermes_live_provider_ids)                 \
  X(&tallowby::commands::tool_config::get_opencode_live_provider_ids)               \
  X(&tallowby::commands::tool_config::get_opencode_default_model)                   \
  X(&tallowby::commands::tool_config::set_opencode_default_model, "model")          \
  X(&tallowby::commands::tool_config::get_zcode_live_provider_ids)                  \
  X(&tallowby::commands::tool_config::import_zcode_providers_from_live, "state")    \
  X(&tallowby::commands::tool_config::read_live_provider_settings, "state", "app")  \
  X(&tallowby::commands::tool_config::set_qoder_default_model, "state", "providerId", "model")

#define TALLOWBY_TOOL_CONFIG_EXTERN(...) TALLOWBY_EXTERN_INLINE_RUNNER(__VA_ARGS__);
TALLOWBY_TOOL_CONFIG_COMMANDS(TALLOWBY_TOOL_CONFIG_EXTERN)
#undef TALLOWBY_TOOL_CONFIG_EXTERN
