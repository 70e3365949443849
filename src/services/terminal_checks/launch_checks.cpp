#include "services/terminal_checks/launch_checks.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "database/dao/providers.hpp"
#include "live/engine.hpp"
#include "live/json_edit.hpp"
#include "mode/current.hpp"
#include "services/accounts/claude/snapshot/snapshot.hpp"
#include "services/provider/checks.hpp"
#include "settings/app_paths.hpp"
#include "tools/claude_code/paths.hpp"
#include "tools/claude_code/provider_settings.hpp"
#include "tools/copilot/providers_document.hpp"
#include "tools/json_members.hpp"

namespace tallowby::services::terminal_checks {

namespace {

bool has_object_member(const json::Value& v, std::string_view key) {
  const json::Value* m = tools::json_member(&v, key);
  return m != nullptr && m->is_object();
}

std::optional<std::string> reasoning_effort(const json::Value& settings) {
  return tools::trimmed_text(tools::json_member(&settings, "reasoningEffort"));
}

std::vector<std::string> object_keys(const json::Value* v) {
  std::vector<std::string> out;
  if (v != nullptr && v->is_object()) {
    for (auto it = v->begin(); it != v->end(); ++it) {
      out.push_back(it.key());
    }
  }
  return out;
}

void add_unique(std::vector<std::string>& out, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (std::find(out.begin(), out.end(), n) == out.end()) {
      out.push_back(n);
    }
  }
}

terminal::MaskedKind kind_of(const json::Value& v) {
  if (v.is_string()) {
    return terminal::MaskedKind::String;
  }
  if (v.is_array()) {
    return terminal::MaskedKind::Array;
  }
  if (v.is_object()) {
    return terminal::MaskedKind::Object;
  }
  return terminal::MaskedKind::Other;
}

}  // namespace

bool is_copilot_byom(const models::Provider& provider) {
  return !provider::lacks_provider_object(provider);
}

Result<CopilotLaunchSpec> build_copilot_launch_spec(
    std::string_view provider_id, const json::Value& settings,
    const std::optional<Path>& copilot_home_override) {
  TRY_VOID(tools::copilot::validate_copilot_settings(provider_id, settings));
  CopilotLaunchSpec spec;
  for (auto name : kCopilotClearedVars) {
    spec.env.push_back({std::string(name), std::nullopt});
  }
  if (copilot_home_override) {
    spec.env.push_back({"COPILOT_HOME", copilot_home_override->string()});
  }
  spec.reasoning_effort = reasoning_effort(settings);
  if (has_object_member(settings, "provider")) {
    const json::Value* models = tools::json_member(&settings, "models");
    const json::Value* first =
        models != nullptr && models->is_array() && !models->empty() ? &(*models)[0] : nullptr;
    const json::Value* id = tools::json_member(first, "id");
    if (id == nullptr || !id->is_string()) {
      return fail(AppError::localized("copilot.validation.missing_model", "自带模型至少要有一个模型",
                                      "Bring-your-own-model providers need at least one model"));
    }
    spec.env.push_back({"COPILOT_MODEL", std::nullopt});
    spec.model = fmt::format("{}/{}", provider_id, id->get_ref<const std::string&>());
    spec.own_model = true;
    return spec;
  }
  spec.model = tools::trimmed_text(
      tools::json_member(tools::json_member(&settings, "env"), "COPILOT_MODEL"));
  spec.own_model = false;
  return spec;
}

Result<CopilotLaunchSpec> copilot_launch_spec_for_provider(
    const models::Provider& provider,
    const std::function<Result<bool>(const std::string& id)>& in_providers_file,
    const std::optional<Path>& copilot_home_override) {
  if (is_copilot_byom(provider)) {
    const bool present = TRY(in_providers_file(provider.id));
    if (!present) {
      return fail(AppError::localized(
          "copilot.launch.not_added",
          fmt::format("「{}」还没有添加到 GitHub Copilot CLI：先点「添加」再打开终端", provider.name),
          fmt::format("\"{}\" has not been added to GitHub Copilot CLI yet. Add it first, then "
                      "open a terminal",
                      provider.name)));
    }
    return build_copilot_launch_spec(provider.id, provider.settings_config, copilot_home_override);
  }
  json::Value reduced = json::Value::object();
  const json::Value& settings = provider.settings_config;
  if (settings.is_object() && settings.contains("env")) {
    reduced["env"] = json::Value::object();
    if (const json::Value* model =
            tools::json_member(tools::json_member(&settings, "env"), "COPILOT_MODEL")) {
      reduced["env"]["COPILOT_MODEL"] = *model;
    }
  }
  if (const json::Value* effort = tools::json_member(&settings, "reasoningEffort")) {
    reduced["reasoningEffort"] = *effort;
  }
  return build_copilot_launch_spec(provider.id, reduced, copilot_home_override);
}

std::optional<std::string> copilot_bound_account_id(const models::Provider& provider) {
  if (is_copilot_byom(provider) || !provider.meta) {
    return std::nullopt;
  }
  auto id = provider.meta->bound_account_id("github_copilot");
  if (!id || core::trim_white_space(*id).empty()) {
    return std::nullopt;
  }
  return id;
}

AppError copilot_bound_missing(const models::Provider& provider) {
  return AppError::localized(
      "copilot.account.bound_missing",
      fmt::format("「{}」绑定的 GitHub 账号不在授权中心里：请先在授权中心添加它，或编辑这张卡改选账号",
                  provider.name),
      fmt::format("The GitHub account bound to \"{}\" is not in the Auth Center. Add it there, or "
                  "edit the card to choose another account.",
                  provider.name));
}

ClaudeAccountProbe program_claude_account_probe(const provider::ClaudeAccountService& accounts) {
  return ClaudeAccountProbe{
      .account_dir =
          [account_dir = accounts.account_dir](const std::string& id) {
            return account_dir(settings::app_config_dir(), id);
          },
      .has_usable_sign_in =
          [](const Path& dir) { return accounts::claude::snapshot::claude_account_has_usable_sign_in(dir); },
      .is_current_account = accounts.is_current_account,
  };
}

Result<ClaudeBindingTarget> claude_bound_account_target(const ClaudeAccountProbe& probe,
                                                        const models::Provider& provider) {
  if (!provider::is_official(provider) || !provider.meta) {
    return ClaudeBindingTarget{ClaudeNotBound{}};
  }
  auto id = provider.meta->bound_account_id("claude_official");
  if (!id || id->empty()) {
    return ClaudeBindingTarget{ClaudeNotBound{}};
  }
  auto dir = probe.account_dir(*id);
  if (dir && probe.has_usable_sign_in(*dir)) {
    return ClaudeBindingTarget{ClaudeAccountDir{*dir}};
  }
  if (probe.is_current_account(*id)) {
    return ClaudeBindingTarget{ClaudeAlreadySignedIn{}};
  }
  if (!dir) {
    return fail(AppError::localized(
        "claude.account.not_on_device",
        fmt::format("「{}」绑定的 Claude 账号不在这台电脑上。请在授权中心添加它，或编辑卡片换一个账号",
                    provider.name),
        fmt::format("The Claude account bound to \"{}\" isn't on this computer. Add it in the Auth "
                    "Center, or edit the card to choose another account.",
                    provider.name)));
  }
  return ClaudeBindingTarget{ClaudeAccountDir{*dir}};
}

Status check_claude_default_login_usable(const database::Database& db, const Path& app_home) {
  const AppError taken = AppError::localized(
      "claude.account.default_taken",
      "这个账号现在在 Claude Code 的默认登录里，但 Claude Code 当前用的是其他供应商或本地路由，打开的终端"
      "不会用这个账号。请先切到这张卡（或任一官方卡）再打开终端",
      "This account is Claude Code's current sign-in, but Claude Code is set to another provider "
      "or the local router, so a new terminal wouldn't use this account. Switch to this card (or "
      "any official card) first, then open the terminal.");
  if (mode::is_proxy_mode(app_home, models::AppType::Claude)) {
    return fail(taken);
  }
  auto current = TRY(mode::effective_current_provider_id(db, models::AppType::Claude));
  if (!current) {
    return fail(taken);
  }
  auto card = database::dao::fetch_provider_by_id(db, *current, models::AppType::Claude);
  if (card && *card && provider::is_official(**card)) {
    return {};
  }
  return fail(taken);
}

Result<std::optional<terminal::ClaudeAccountBinding>> claude_terminal_account(
    const ClaudeAccountProbe& probe, const std::function<void(const Path&)>& sync_shared_layer,
    const std::function<Status()>& check_default_login, const models::Provider& provider) {
  using Out = std::optional<terminal::ClaudeAccountBinding>;
  auto target = TRY(claude_bound_account_target(probe, provider));
  if (std::holds_alternative<ClaudeNotBound>(target)) {
    return Out();
  }
  if (const auto* account = std::get_if<ClaudeAccountDir>(&target)) {
    sync_shared_layer(account->dir);
    return Out(terminal::ClaudeAccountBinding{.config_dir = account->dir});
  }
  TRY_VOID(check_default_login());
  return Out(terminal::ClaudeAccountBinding{.config_dir = std::nullopt});
}

live::LiveResult<json::Value> merge_claude_provider_keys(
    std::string_view path, const json::Value& document, const json::Value* current_owned,
    const json::Value& next_owned) {
  json::Value merged = document;
  std::optional<tools::claude_code::ClaudeProviderSplit> previous;
  if (current_owned != nullptr) {
    previous = tools::claude_code::split_claude_provider_settings(*current_owned);
  }
  const auto next = tools::claude_code::split_claude_provider_settings(next_owned);
  const auto filter =
      tools::claude_code::claude_provider_key_filter(previous ? &*previous : nullptr, next);
  auto applied = live::apply_json_patches(filter, path, merged);
  if (!applied) {
    return std::unexpected(std::move(applied.error()));
  }
  return merged;
}

Result<ClaudeSettingsDocuments> claude_settings_documents(const database::Database& db,
                                                          const Path& home, const Path& app_home,
                                                          const json::Value& settings) {
  const Path path = tools::claude_code::claude_settings_path(home);
  const std::string path_text = path.string();
  auto bytes = live::read_live_text(path);
  if (!bytes) {
    return fail(live::live_error_to_app_error(std::move(bytes.error())));
  }
  std::optional<std::string_view> view;
  if (*bytes) {
    view = **bytes;
  }
  auto parsed = live::parse_json_document(path_text, view);
  if (!parsed) {
    return fail(live::live_error_to_app_error(std::move(parsed.error())));
  }
  std::optional<json::Value> current_settings;
  const auto state = mode::app_mode_state(app_home, models::AppType::Claude);
  if (!(state.attached && state.contract)) {
    auto current = TRY(mode::current_provider_for_app(db, models::AppType::Claude));
    if (current) {
      current_settings = current->settings_config;
    }
  }
  auto merged = merge_claude_provider_keys(path_text, parsed->root,
                                           current_settings ? &*current_settings : nullptr,
                                           settings);
  if (!merged) {
    return fail(live::live_error_to_app_error(std::move(merged.error())));
  }
  return ClaudeSettingsDocuments{.file = std::move(parsed->root), .resulting = std::move(*merged)};
}

ClaudeSettingsKeyNames claude_settings_key_names(const ClaudeSettingsDocuments& docs) {
  ClaudeSettingsKeyNames out;
  for (const json::Value* doc : {&docs.file, &docs.resulting}) {
    add_unique(out.top_level, object_keys(doc));
    add_unique(out.env, object_keys(tools::json_member(doc, "env")));
  }
  std::erase(out.top_level, "env");
  return out;
}

terminal::MaskedLiveKeys claude_keys_to_mask(const json::Value& live_file,
                                             const json::Value& card_settings) {
  const auto live_split = tools::claude_code::split_claude_provider_settings(live_file);
  const json::Value* card_env = tools::json_member(&card_settings, "env");
  terminal::MaskedLiveKeys out;
  auto card_sets = [](const json::Value* object, const std::string& key) {
    return tools::json_member(object, key) != nullptr;
  };
  for (const json::Value* part : {&live_split.env, &live_split.flags}) {
    for (const auto& key : object_keys(part)) {
      if (!card_sets(card_env, key) &&
          std::find(out.env_keys.begin(), out.env_keys.end(), key) == out.env_keys.end()) {
        out.env_keys.push_back(key);
      }
    }
  }
  for (auto it = live_split.settings.begin(); it != live_split.settings.end(); ++it) {
    if (it.key() != "env" && !card_sets(&card_settings, it.key())) {
      out.top_level.emplace_back(it.key(), kind_of(it.value()));
    }
  }
  return out;
}

Result<terminal::MaskedLiveKeys> claude_live_keys_to_mask(const database::Database& db,
                                                          const Path& home, const Path& app_home,
                                                          const json::Value& card_settings) {
  auto docs = TRY(claude_settings_documents(db, home, app_home, card_settings));
  return claude_keys_to_mask(docs.file, card_settings);
}

std::string strip_verbatim_prefix(std::string_view path) {
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  if (path.starts_with(kUnc)) {
    return "\\\\" + std::string(path.substr(kUnc.size()));
  }
  if (path.starts_with(kVerbatim)) {
    return std::string(path.substr(kVerbatim.size()));
  }
  return std::string(path);
}

bool is_non_chat_model_entry(const json::Value& entry) {
  const json::Value* types = tools::json_member(&entry, "supported_endpoint_types");
  if (types == nullptr || !types->is_array() || types->empty() || !(*types)[0].is_string()) {
    return false;
  }
  const auto& first = (*types)[0].get_ref<const std::string&>();
  return first == "image-generation" || first == "openai-video" || first == "embeddings" ||
         first == "jina-rerank";
}

}  // namespace tallowby::services::terminal_checks
