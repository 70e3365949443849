#include "services/provider/universal.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/log.hpp"
#include "core/toml_doc.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/universal_providers.hpp"
#include "services/provider/icon.hpp"
#include "services/provider/live.hpp"
#include "services/provider/service.hpp"
#include "services/provider/service_internal.hpp"

namespace tallowby::services::provider {

using models::AppType;
using models::Provider;
using models::UniversalProvider;

namespace {

constexpr std::array<AppType, 3> kUniversalApps = {AppType::Claude, AppType::Codex,
                                                   AppType::Gemini};

// The fields every projected card copies from the universal provider.
Provider projected_card(AppType app, const UniversalProvider& u, json::Value settings) {
  Provider p;
  p.id = universal_card_id(app, u.id);
  p.name = u.name;
  p.settings_config = std::move(settings);
  p.website_url = u.website_url;
  p.category = "aggregator";
  p.created_at = u.created_at;
  p.sort_index = u.sort_index;
  p.notes = u.notes;
  p.meta = u.meta;
  p.icon = u.icon;
  p.icon_color = u.icon_color;
  p.in_failover_queue = false;
  return p;
}

}  // namespace

std::string universal_card_id(AppType app, std::string_view universal_id) {
  return fmt::format("universal-{}-{}", models::app_type_id(app), universal_id);
}

std::optional<Provider> to_claude_provider(const UniversalProvider& u) {
  if (!u.apps.claude) {
    return std::nullopt;
  }
  const auto& entry = u.models.claude;
  const std::string model =
      entry && entry->model ? *entry->model : std::string("claude-sonnet-4-20250514");
  auto pick = [&](const std::optional<std::string>& v) { return v ? *v : model; };
  json::Value env = json::Value::object();
  env["ANTHROPIC_BASE_URL"] = u.base_url;
  env["ANTHROPIC_AUTH_TOKEN"] = u.api_key;
  env["ANTHROPIC_MODEL"] = model;
  env["ANTHROPIC_DEFAULT_HAIKU_MODEL"] = entry ? pick(entry->haiku_model) : model;
  env["ANTHROPIC_DEFAULT_SONNET_MODEL"] = entry ? pick(entry->sonnet_model) : model;
  env["ANTHROPIC_DEFAULT_OPUS_MODEL"] = entry ? pick(entry->opus_model) : model;
  json::Value settings = json::Value::object();
  settings["env"] = std::move(env);
  return projected_card(AppType::Claude, u, std::move(settings));
}

std::string codex_base_url(std::string_view base_url) {
  std::string_view trimmed = base_url;
  while (!trimmed.empty() && trimmed.back() == '/') {
    trimmed.remove_suffix(1);
  }
  if (trimmed.ends_with("/v1")) {
    return std::string(trimmed);
  }
  const auto scheme = trimmed.find("://");
  const bool has_path = scheme != std::string_view::npos
                            ? trimmed.find('/', scheme + 3) != std::string_view::npos
                            : trimmed.find('/') != std::string_view::npos;
  return has_path ? std::string(trimmed) : fmt::format("{}/v1", trimmed);
}

std::optional<Provider> to_codex_provider(const UniversalProvider& u) {
  if (!u.apps.codex) {
    return std::nullopt;
  }
  const auto& entry = u.models.codex;
  const std::string model = entry && entry->model ? *entry->model : std::string("gpt-4o");
  const std::string effort =
      entry && entry->reasoning_effort ? *entry->reasoning_effort : std::string("high");
  // The values may come from a deep link: written as escaped basic strings, a quote or a line
  // break stays inside its value instead of adding keys to the card's config.toml.
  std::string config = fmt::format(
      "model_provider = \"custom\"\n"
      "model = {}\n"
      "model_reasoning_effort = {}\n"
      "\n"
      "[model_providers.custom]\n"
      "name = \"NewAPI\"\n"
      "base_url = {}\n"
      "wire_api = \"responses\"\n"
      "requires_openai_auth = true",
      toml::basic_string_repr(model), toml::basic_string_repr(effort),
      toml::basic_string_repr(codex_base_url(u.base_url)));
  json::Value auth = json::Value::object();
  auth["OPENAI_API_KEY"] = u.api_key;
  json::Value settings = json::Value::object();
  settings["auth"] = std::move(auth);
  settings["config"] = std::move(config);
  return projected_card(AppType::Codex, u, std::move(settings));
}

std::optional<Provider> to_gemini_provider(const UniversalProvider& u) {
  if (!u.apps.gemini) {
    return std::nullopt;
  }
  const auto& entry = u.models.gemini;
  json::Value env = json::Value::object();
  env["GOOGLE_GEMINI_BASE_URL"] = u.base_url;
  env["GEMINI_API_KEY"] = u.api_key;
  env["GEMINI_MODEL"] = entry && entry->model ? *entry->model : std::string("gemini-2.5-pro");
  json::Value settings = json::Value::object();
  settings["env"] = std::move(env);
  return projected_card(AppType::Gemini, u, std::move(settings));
}

std::optional<Provider> project_universal(AppType app, const UniversalProvider& u) {
  switch (app) {
    case AppType::Claude:
      return to_claude_provider(u);
    case AppType::Codex:
      return to_codex_provider(u);
    case AppType::Gemini:
      return to_gemini_provider(u);
    default:
      return std::nullopt;
  }
}

void merge_json_into(json::Value& target, const json::Value& source) {
  if (!target.is_object() || !source.is_object()) {
    target = source;
    return;
  }
  for (const auto& [key, value] : source.items()) {
    auto it = target.find(key);
    if (it != target.end()) {
      merge_json_into(*it, value);
    } else {
      target[key] = value;
    }
  }
}

// ---- Service operations ----------------------------------------------------------------------

Result<bool> upsert_universal(AppContext& ctx, const UniversalProvider& universal) {
  TRY_VOID(validate_provider_icon(universal.icon));
  TRY_VOID(database::dao::put_universal_provider(ctx.db, universal));
  return true;
}

Status resync_app_live(AppContext& ctx, AppType app) {
  if (models::app_type_info(app).additive_mode) {
    return sync_additive_app_live(ctx, app);
  }
  const ReapplyOutcome outcome = TRY(reapply_current_provider(ctx, app));
  // The files are written by now: a failed MCP projection is logged, as after a switch, so the
  // sync's failure keeps naming only tools whose files were not written.
  if (outcome == ReapplyOutcome::Written) {
    if (auto mcp = detail::hooks(ctx).reproject_mcp(app); !mcp) {
      TLOG_WARN(kLogTarget, "同步统一供应商后重投影 {} MCP 失败（将在下次同步时自愈）: {}",
                models::app_type_id(app), mcp.error().display());
    }
  }
  return {};
}

void resync_universal_copy(AppContext& ctx, AppType app, const std::string& card_id,
                           std::vector<std::string>& failures) {
  const std::string app_text(models::app_type_id(app));
  auto current = detail::current_provider_id_for_app(ctx, app, true);
  if (!current) {
    TLOG_WARN(kLogTarget, "读取 {} 当前供应商失败，跳过统一供应商的 live 重投影: {}", app_text,
              current.error().display());
    failures.push_back(app_text);
    return;
  }
  if (!*current || **current != card_id) {
    return;
  }
  if (auto st = resync_app_live(ctx, app); !st) {
    TLOG_WARN(kLogTarget, "统一供应商同步后重写 {} live 配置失败: {}", app_text,
              st.error().display());
    failures.push_back(app_text);
  }
}

Result<bool> sync_universal(AppContext& ctx, const std::string& id) {
  auto universal = TRY(database::dao::get_universal_provider(ctx.db, id));
  if (!universal) {
    return fail(AppError::message(fmt::format("统一供应商 {} 不存在", id)));
  }
  TRY_VOID(validate_provider_icon(universal->icon));
  std::vector<std::string> failures;
  for (AppType app : kUniversalApps) {
    auto card = project_universal(app, *universal);
    if (!card) {
      // The tool was switched off: its card goes (a missing card is fine).
      (void)database::dao::delete_provider_row(ctx.db, app, universal_card_id(app, id));
      continue;
    }
    if (auto stored = TRY(detail::read_provider(ctx, app, card->id))) {
      card->created_at = stored->created_at;
      card->sort_index = stored->sort_index;
      card->meta = stored->meta;
      json::Value settings = stored->settings_config;
      merge_json_into(settings, card->settings_config);
      card->settings_config = std::move(settings);
    }
    TRY_VOID(database::dao::save_provider(ctx.db, app, *card));
    resync_universal_copy(ctx, app, card->id, failures);
  }
  if (!failures.empty()) {
    std::string joined;
    for (const auto& app : failures) {
      joined += joined.empty() ? app : "、" + app;
    }
    return fail(AppError::message(
        fmt::format("统一供应商已保存到数据库，但以下应用的配置文件未能写入，仍是旧内容：{}。"
                    "请重试同步，或切换一次该应用的供应商。",
                    joined)));
  }
  return true;
}

Result<bool> delete_universal(AppContext& ctx, const std::string& id) {
  auto universal = TRY(database::dao::get_universal_provider(ctx.db, id));
  const bool existed = TRY(database::dao::remove_universal_provider(ctx.db, id));
  if (!existed || !universal) {
    return true;
  }
  const std::array<std::pair<AppType, bool>, 3> flags = {
      std::pair{AppType::Claude, universal->apps.claude},
      std::pair{AppType::Codex, universal->apps.codex},
      std::pair{AppType::Gemini, universal->apps.gemini}};
  for (const auto& [app, enabled] : flags) {
    if (enabled) {
      (void)database::dao::delete_provider_row(ctx.db, app, universal_card_id(app, id));
    }
  }
  return true;
}

}  // namespace tallowby::services::provider
