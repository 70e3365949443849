#include "commands/tool_config.hpp"

#include <utility>

#include "core/fs.hpp"
#include "core/json_members.hpp"
#include "models/app_type.hpp"
#include "models/record_impl.hpp"
#include "services/app_context.hpp"
#include "services/provider/import.hpp"
#include "services/provider/qoder_service.hpp"
#include "tools/hermes/hermes_providers.hpp"
#include "tools/openclaw/writers.hpp"
#include "tools/opencode/opencode_config.hpp"
#include "tools/opencode/writers.hpp"
#include "tools/zcode/zcode_config.hpp"

namespace tallowby::commands::tool_config {

namespace openclaw = tools::openclaw;
namespace hermes = tools::hermes;

namespace {

openclaw::Files openclaw_files() { return openclaw::live_files(core::fs::get_home_dir()); }

Result<json::Value> outcome_json(Result<openclaw::WriteOutcome> outcome) {
  return TRY(std::move(outcome)).to_json();
}

Result<std::filesystem::path> opencode_path() {
  return tools::opencode::live_config_path(core::fs::get_home_dir());
}

}  // namespace

// ---- OpenClaw ----

Result<std::vector<std::string>> get_openclaw_live_provider_ids() {
  return json::member_names(TRY(openclaw::read_providers(openclaw_files().config)));
}

Result<json::Value> get_openclaw_live_provider(std::string provider_id) {
  auto entry = TRY(openclaw::read_provider(openclaw_files().config, provider_id));
  return entry ? std::move(*entry) : json::Value(nullptr);
}

Result<json::Value> scan_openclaw_config_health() {
  json::Value out = json::Value::array();
  for (const auto& warning : TRY(openclaw::config_health(openclaw_files().config))) {
    out.push_back(warning.to_json());
  }
  return out;
}

Result<json::Value> get_openclaw_env() { return openclaw::read_env(openclaw_files().config); }

Result<json::Value> set_openclaw_env(models::OpenClawEnvConfig env) {
  return outcome_json(openclaw::write_env(openclaw_files(), models::to_value(env)));
}

Result<models::OpenClawToolsConfig> get_openclaw_tools() {
  return openclaw::read_tools(openclaw_files().config);
}

Result<json::Value> set_openclaw_tools(models::OpenClawToolsConfig tools) {
  return outcome_json(openclaw::write_tools(openclaw_files(), tools));
}

Result<std::optional<models::OpenClawDefaultModel>> get_openclaw_default_model() {
  return openclaw::read_default_model(openclaw_files().config);
}

Result<json::Value> set_openclaw_default_model(models::OpenClawDefaultModel model) {
  return outcome_json(openclaw::write_default_model(openclaw_files(), model));
}

Result<json::Value> get_openclaw_model_catalog() {
  auto catalog = TRY(openclaw::read_default_models(openclaw_files().config));
  return catalog ? models::to_value(*catalog) : json::Value(nullptr);
}

Result<json::Value> set_openclaw_model_catalog(models::OpenClawModelCatalog catalog) {
  return outcome_json(openclaw::write_default_models(openclaw_files(), catalog));
}

Result<std::optional<models::OpenClawAgentsDefaults>> get_openclaw_agents_defaults() {
  return openclaw::read_agents_defaults(openclaw_files().config);
}

Result<json::Value> set_openclaw_agents_defaults(models::OpenClawAgentsDefaults defaults) {
  return outcome_json(openclaw::write_agents_defaults(openclaw_files(), defaults));
}

// ---- Hermes ----

Result<std::string> get_hermes_memory(models::MemoryKind kind) {
  return hermes::read_hermes_memory(kind);
}

Status set_hermes_memory(models::MemoryKind kind, std::string content) {
  return hermes::write_hermes_memory(kind, content);
}

Result<json::Value> get_hermes_memory_limits() {
  const auto limits = TRY(hermes::read_hermes_memory_settings());
  return json::Value{{"memory", limits.memory},
                     {"user", limits.user},
                     {"memoryEnabled", limits.memory_enabled},
                     {"userEnabled", limits.user_enabled}};
}

Result<json::Value> set_hermes_memory_enabled(models::MemoryKind kind, bool enabled) {
  json::Value out = json::Value::object();
  if (auto backup = TRY(hermes::write_hermes_memory_enabled(kind, enabled))) {
    out["backupPath"] = std::move(*backup);
  }
  return out;
}

Result<std::optional<models::HermesModelConfig>> get_hermes_model_config() {
  return hermes::read_hermes_model_config();
}

Result<std::vector<std::string>> get_hermes_live_provider_ids() {
  return json::member_names(TRY(hermes::read_hermes_providers()));
}

// ---- OpenCode, ZCode, any tool, Qoder ----

Result<std::vector<std::string>> get_opencode_live_provider_ids() {
  return json::member_names(TRY(tools::opencode::read_live_providers(TRY(opencode_path()))));
}

Result<std::optional<std::string>> get_opencode_default_model() {
  return tools::opencode::read_default_model(TRY(opencode_path()));
}

Status set_opencode_default_model(std::string model) {
  TRY_VOID(tools::opencode::write_default_model(TRY(opencode_path()), model));
  return {};
}

Result<std::vector<std::string>> get_zcode_live_provider_ids() {
  auto providers = tools::zcode::read_zcode_live_providers();
  if (!providers) {
    return fail(AppError::message(providers.error().display()));
  }
  return json::member_names(*providers);
}

Result<std::size_t> import_zcode_providers_from_live(Ctx state) {
  // Under ZCode's switch lock, so the import never reads the file in the middle of a switch,
  // an add or a delete of ZCode.
  auto imported =
      services::provider::import_additive_providers_locked(*state, models::AppType::ZCode);
  if (!imported) {
    return fail(AppError::message(imported.error().display()));
  }
  return *imported;
}

Result<json::Value> read_live_provider_settings(Ctx state, std::string app) {
  const models::AppType tool = TRY(models::parse_app_type(app));
  return services::provider::import_live_for_app(state->tool_writers, tool);
}

Status set_qoder_default_model(Ctx state, std::string provider_id,
                               std::optional<std::string> model) {
  if (auto switched = services::provider::qoder_switch(*state, provider_id, model); !switched) {
    return fail(AppError::message(switched.error().display()));
  }
  return {};
}

}  // namespace tallowby::commands::tool_config

#define TALLOWBY_TOOL_CONFIG_INSTANTIATE(...) TALLOWBY_INSTANTIATE_INLINE_RUNNER(__VA_ARGS__);
TALLOWBY_TOOL_CONFIG_COMMANDS(TALLOWBY_TOOL_CONFIG_INSTANTIATE)
