#include "tools/codex/direct_switch.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/log.hpp"
#include "core/toml_doc.hpp"
#include "core/toml_json.hpp"
#include "core/unicode.hpp"
#include "database/dao/providers.hpp"
#include "database/dao/proxy_config.hpp"
#include "live/engine.hpp"
#include "live/toml_edit.hpp"
#include "mode/codex_readers.hpp"
#include "mode/journal.hpp"
#include "mode/live_publish.hpp"
#include "models/provider.hpp"
#include "models/provider_auth.hpp"
#include "tools/codex/catalog_build.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/json_fields.hpp"
#include "tools/codex/official_login.hpp"
#include "tools/codex/stack_catalog.hpp"
#include "tools/stack_members.hpp"

namespace tallowby::tools::codex {

namespace {

using models::Provider;
using Outcome = CodexAuthOutcome::Kind;
constexpr const char* kLogTarget = kDirectLogTarget.data();
constexpr std::string_view kApp = "codex";

json::Value toml_value_json(const toml::Value& value) {
  toml::Table t;
  t.insert("v", toml::Item(value));
  json::Value out = toml::to_json(t);
  return out["v"];
}

json::Value card_auth(const Provider& card) {
  const json::Value* auth = json_member(card.settings_config, "auth");
  return auth != nullptr && auth->is_object() ? *auth : json::Value::object();
}

bool explicit_base_url(const json::Value& settings) {
  for (const char* key : {"baseUrl", "baseURL", "base_url"}) {
    if (json_trimmed_string(json_member(settings, key))) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> config_text_of(const json::Value& settings) {
  const json::Value* c = json_member(settings, "config");
  return c != nullptr && c->is_string() ? std::optional(c->get<std::string>()) : std::nullopt;
}

struct RowCredentials {
  std::vector<std::string> api_keys;
  std::vector<json::Value> logins;
  std::vector<std::pair<std::string, std::string>> entries;
};

Result<RowCredentials> collect_row_credentials(const database::Database& db) {
  auto listing = TRY(database::dao::list_providers_with_skipped(db, models::AppType::Codex));
  const auto records =
      database::dao::log_skipped_rows("Codex 写入前收集各行的凭据", std::move(listing));
  RowCredentials out;
  for (const auto& [id, row] : records) {
    const json::Value& settings = row.settings_config;
    if (codex_card_on_official_login(row)) {
      if (codex_bound_account_id(row)) {
        continue;
      }
      json::Value auth = card_auth(row);
      if (codex_auth_has_credentials(auth)) {
        out.logins.push_back(std::move(auth));
      }
      continue;
    }
    const auto text = config_text_of(settings);
    std::optional<toml::Document> doc;
    if (text) {
      if (auto parsed = toml::parse(*text)) {
        doc = std::move(*parsed);
      }
    }
    std::optional<std::string> openai_base_url =
        doc ? toml_nonempty_string(doc->root().get("openai_base_url")) : std::nullopt;
    if (explicit_base_url(settings) || openai_base_url) {
      if (auto key = get_openai_api_key_from_auth(card_auth(row))) {
        out.api_keys.push_back(*key);
      }
    }
    if (!doc) {
      continue;
    }
    const toml::Table& root = doc->root();
    if (auto selected = toml_nonempty_string(root.get("model_provider"));
        selected && *selected != "custom") {
      const toml::Item* providers = root.get("model_providers");
      const toml::Table* table =
          providers != nullptr && providers->as_table_like() != nullptr
              ? (providers->as_table_like()->get(*selected) != nullptr
                     ? providers->as_table_like()->get(*selected)->as_table_like()
                     : nullptr)
              : nullptr;
      if (table != nullptr) {
        if (auto url = toml_nonempty_string(table->get("base_url"))) {
          out.entries.emplace_back(*selected, *url);
        }
      }
    }
    if (openai_base_url) {
      out.entries.emplace_back("tallowby", *openai_base_url);
    }
  }
  return out;
}

json::Value pairs_json(const std::vector<KeyValue>& pairs) {
  json::Value obj = json::Value::object();
  for (const auto& [key, value] : pairs) {
    obj[key] = toml_value_json(value);
  }
  return mode::sorted_pairs(obj);
}

json::Value nested_json(const std::vector<PathValue>& pairs) {
  json::Value obj = json::Value::object();
  for (const auto& [path, value] : pairs) {
    obj[live::key_path_display(path)] = toml_value_json(value);
  }
  return mode::sorted_pairs(obj);
}

toml::Table proxy_table_for(const CodexLiveConfig& config, std::string_view url) {
  toml::Table table = proxy_managed_provider_table("custom", url, false);
  if (const auto* custom = std::get_if<ChoiceCustom>(&config.choice)) {
    for (std::string_view key :
         {"request_max_retries", "stream_max_retries", "stream_idle_timeout_ms"}) {
      if (const toml::Item* item = custom->table.get(key); item != nullptr && item->is_value()) {
        table.insert(key, *item);
      }
    }
    auto name = toml_nonempty_string(custom->table.get("name"));
    const toml::Item* caps = custom->table.get("capabilities");
    const toml::Table* caps_table = caps != nullptr ? caps->as_table_like() : nullptr;
    if (name == "OpenAI" && caps_table != nullptr && caps_table->get("remote_compaction")) {
      table.insert("name", toml::Item(toml::Value::string("OpenAI")));
      toml::Table kept;
      kept.insert("remote_compaction", *caps_table->get("remote_compaction"));
      table.insert("capabilities", toml::Item(std::move(kept)));
    }
  }
  return table;
}

// The live-file transform that refuses to replace bytes other than those the decision read.
live::LiveTransform guarded(live::OptBytes seen, live::OptBytes next) {
  return [seen = std::move(seen), next = std::move(next)](
             const live::Path& path,
             const live::OptBytes& current) -> live::LiveResult<live::OptBytes> {
    if (current != seen) {
      return std::unexpected(live::LiveError::conflict(path.string()));
    }
    return next;
  };
}

AppError official_models_login_changed() {
  return AppError::localized(
      "codex.official_models_login_changed",
      "Codex 的登录在这次操作期间变了，官方模型列表对不上新的登录。本次没有写入任何文件，请重试",
      "The Codex login changed during this operation, so the official model list no longer "
      "matches it. Nothing was written; please try again");
}

AppError stash_unreadable(const std::filesystem::path& path, std::string_view error) {
  return AppError::localized(
      "codex.login_stash_unreadable",
      fmt::format("Codex 登录暂存 {} 无法解析（{}）。这次切换要把 auth.json "
                  "里的登录存进去，照写会覆盖暂存里原有的登录。请修复或移走这个文件后重试。"
                  "本次没有写入任何文件",
                  path.string(), error),
      fmt::format("The Codex login stash {} cannot be parsed ({}). This switch needs to save the "
                  "login from auth.json into it, and writing it would overwrite the logins it "
                  "already holds. Repair or move the file away and try again. Nothing was written",
                  path.string(), error));
}

// What the live files hold when the decision is taken.
struct LiveAuthRead {
  live::OptBytes bytes;
  std::optional<json::Value> value;
  bool readable = true;
};

LiveAuthRead read_live_auth(const std::filesystem::path& codex_dir, bool warn) {
  LiveAuthRead out;
  auto text = live::read_live_text(codex_auth_path(codex_dir));
  if (!text) {
    if (warn) {
      TLOG_WARN(kLogTarget, "读取 Codex auth.json 失败，这次不改动它: {}", text.error().display());
    }
    out.readable = false;
    return out;
  }
  out.bytes = *text;
  if (out.bytes) {
    if (auto parsed = json::parse(*out.bytes)) {
      out.value = std::move(*parsed);
    }
  }
  return out;
}

bool is_managed(const CodexSwitchEnv& env, const CodexLoginResolution& resolution,
                const std::optional<json::Value>& current) {
  if (!current) {
    return false;
  }
  LiveAuthFiles files{env.codex_dir, env.app_dir};
  if (resolution.target_account &&
      check_live_auth_managed_for_account(files, *current, resolution.target_account->account_id)) {
    return true;
  }
  return resolution.previous_account &&
         check_live_auth_managed_for_account(files, *current,
                                             resolution.previous_account->account_id);
}

struct Decided {
  LiveAuthRead auth;
  bool managed = false;
  LoadedLoginStash stash;
  live::OptBytes stash_bytes;
  CodexLoginDecision decision;
};

Decided decide(const CodexSwitchEnv& env, std::string_view op, const CodexDirectPlan& plan,
               const CodexLoginResolution& resolution, bool warn) {
  Decided d;
  d.auth = read_live_auth(env.codex_dir, warn);
  if (env.replacement_auth && d.auth.readable) {
    if (auto replacement = env.replacement_auth()) {
      d.auth.value = std::move(*replacement);
    }
  }
  d.managed = is_managed(env, resolution, d.auth.value);
  auto stash_text = live::read_live_text(codex_login_stash_path(env.app_dir));
  d.stash_bytes = stash_text ? *stash_text : live::OptBytes();
  d.stash = load_codex_login_stash(env.app_dir, plan.provider_logins, d.auth.value);
  const std::int64_t now = env.now_seconds ? env.now_seconds() : system_now_seconds();
  d.decision =
      plan_codex_login_switch({.stash = d.stash.stash,
                               .policy = codex_login_policy(plan.auth_plan, op, env.settings),
                               .provider_api_keys = plan.provider_api_keys,
                               .current_auth = d.auth.value,
                               .previous_card_auth = plan.previous_card_auth,
                               .now_seconds = now,
                               .managed = d.managed});
  return d;
}

// The auth.json value Codex holds after the outcome.
std::optional<json::Value> auth_after(const CodexAuthOutcome& outcome,
                                      const std::optional<json::Value>& current) {
  switch (outcome.kind) {
    case Outcome::Install:
      return outcome.value;
    case Outcome::Keep:
      return current;
    case Outcome::Remove:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> official_identity(const std::optional<json::Value>& auth,
                                             std::int64_t now) {
  if (!auth) {
    return std::nullopt;
  }
  auto login = codex_official_models_login(*auth, now);
  const auto* found = std::get_if<CodexOfficialModelsLogin>(&login);
  return found != nullptr ? std::optional(found->cache_key) : std::nullopt;
}

// The stack's catalogue of a takeover (the lead's models, then every member's), with the review
// and subagent models the settings name; none when nothing is to be published.
std::optional<json::Value> stack_catalog(const Provider& card, bool official,
                                         const CodexLiveConfig& config,
                                         const CodexSwitchTarget& target,
                                         const CodexLoginResolution& resolution,
                                         const CodexSwitchSettings& settings,
                                         std::vector<PathValue>& nested) {
  if (find_model_catalog_entry(config.model_keys) != nullptr) {
    TLOG_WARN(kLogTarget, "Codex 路由供应商 {} 使用自己的模型目录文件，Stack 模型不发布", card.id);
    return std::nullopt;
  }
  std::map<std::string, std::string> routes = target.stack_keys;
  std::vector<StackMember> members;
  for (const Provider* m : target.stack_members) {
    auto member = codex_live_config(m->settings_config, codex_card_on_official_login(*m), true);
    if (!member) {
      TLOG_WARN(kLogTarget, "Stack 模型「{}」的配置有问题，这次不发布它: {}", m->name,
                member.error().display());
      continue;
    }
    members.push_back(StackMember{
        .key = stack_route_model(routes, *m),
        .label = m->name,
        .provider =
            StackProviderInput{m->settings_config, config_text_of(m->settings_config).value_or(""),
                               mode::codex_card_route_kind(*m)}});
  }
  const std::string config_text = config_text_of(card.settings_config).value_or("");
  std::optional<StackBase> base;
  if (!official) {
    base = StackProviderInput{card.settings_config, config_text, mode::codex_card_route_kind(card)};
  } else if (resolution.official_models.kind == CodexOfficialModelsForLogin::Kind::Unavailable) {
    TLOG_WARN(kLogTarget, "读取不到 Codex 模型列表，Stack 模型暂不发布");
  } else if (resolution.official_models.kind == CodexOfficialModelsForLogin::Kind::Available) {
    base = StackOfficialBase{resolution.official_models.models, config_text};
  }
  if (!base) {
    return std::nullopt;
  }
  json::Value catalog = build_stack_codex_model_catalog(
      *base, members, settings.stack_classic_tools, settings.catalog);
  if (auto review = settings.stack_auto_review_model) {
    std::string_view name = core::trim_white_space(*review);
    if (!name.empty()) {
      apply_auto_review_model_override(catalog, name);
    }
  }
  if (const auto& sub = settings.stack_subagent_model; sub && catalog.contains("models")) {
    for (const json::Value& m : catalog["models"]) {
      if (!m.is_object() || m.value("slug", json::Value()) != *sub ||
          m.value("multi_agent_version", json::Value()) == "disabled") {
        continue;
      }
      nested.emplace_back(live::KeyPath{"agents", "default_subagent_model"},
                          toml::Value::string(*sub));
      const auto& effort = settings.stack_subagent_reasoning_effort;
      const json::Value* levels = json_member(m, "supported_reasoning_levels");
      if (effort && levels != nullptr && levels->is_array() &&
          std::ranges::any_of(*levels, [&](const json::Value& l) {
            return l.is_object() && l.value("effort", json::Value()) == *effort;
          })) {
        nested.emplace_back(live::KeyPath{"agents", "default_subagent_reasoning_effort"},
                            toml::Value::string(*effort));
      }
      break;
    }
  }
  return catalog;
}

}  // namespace

AppError codex_account_missing_error(std::string_view account_id) {
  return AppError::message(
      fmt::format("Codex OAuth 账号 {} 不在这台电脑上，请先在认证中心登录该账号", account_id));
}

std::optional<std::string> codex_bound_account_id(const Provider& card) {
  return models::trimmed_bound_account_id(card, models::kAuthCodexOauth);
}

bool codex_card_on_official_login(const Provider& card) {
  return card.category == "official" || mode::uses_codex_official_auth(card);
}

std::int64_t system_now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : s;
}

Result<CodexLoginResolution> resolve_codex_switch_login(const CodexAccountOps& accounts,
                                                        const Provider* previous,
                                                        const CodexSwitchTarget& target) {
  CodexLoginResolution out;
  const Provider* card = target.card;
  if (card != nullptr && codex_card_on_official_login(*card)) {
    if (auto account = codex_bound_account_id(*card)) {
      if (!accounts.account_auth_json) {
        return fail(codex_account_missing_error(*account));
      }
      out.target_account = CodexAccountLogin{*account, TRY(accounts.account_auth_json(*account))};
    }
  }
  if (previous != nullptr) {
    if (auto account = codex_bound_account_id(*previous);
        account && (!out.target_account || out.target_account->account_id != *account)) {
      std::optional<std::string> refresh;
      if (accounts.adopt_live_credentials) {
        refresh = TRY(accounts.adopt_live_credentials(*account));
      }
      out.previous_account = CodexPreviousAccount{*account, std::move(refresh)};
    }
  }
  return out;
}

Status check_codex_card_for_stack(const Provider& card) {
  auto config = codex_live_config(card.settings_config, codex_card_on_official_login(card), true);
  if (!config) {
    return fail(
        AppError::message(fmt::format("「{}」的配置有问题，不能加入聚合 (The configuration of "
                                      "\"{}\" is invalid, so it cannot join "
                                      "the aggregation): {}",
                                      card.name, card.name, config.error().display())));
  }
  return {};
}

bool codex_card_has_model_catalog(const Provider& card) {
  auto config = codex_live_config(card.settings_config, codex_card_on_official_login(card), true);
  return config && find_model_catalog_entry(config->model_keys) != nullptr;
}

std::string codex_proxy_openai_base_url(std::string_view origin) {
  return std::string(origin) + "/v1";
}

bool codex_url_points_at_proxy(const database::Database& db, std::string_view url) {
  auto proxy = database::dao::load_global_proxy_config_blocking(db);
  if (!proxy) {
    TLOG_WARN(kLogTarget, "读取代理配置失败，按不指向本地代理处理: {}", proxy.error().display());
    return false;
  }
  return mode::url_targets_proxy(url, proxy->listen_address, proxy->listen_port);
}

json::Value codex_stack_member_model_json(const CodexStackMemberModel& model) {
  json::Value out = json::Value::object();
  out["id"] = model.id;
  out["providerId"] = model.provider_id;
  out["displayName"] = model.display_name;
  out["efforts"] = model.efforts;
  if (model.default_effort) {
    out["defaultEffort"] = *model.default_effort;
  }
  return out;
}

std::vector<CodexStackMemberModel> codex_stack_member_models(
    const std::vector<const Provider*>& members, std::map<std::string, std::string>& stack_keys) {
  std::vector<CodexStackMemberModel> out;
  for (const Provider* card : members) {
    if (!codex_live_config(card->settings_config, codex_card_on_official_login(*card), true)) {
      continue;
    }
    const std::string key = stack_route_model(stack_keys, *card);
    const StackProviderInput input{card->settings_config,
                                   config_text_of(card->settings_config).value_or(""),
                                   mode::codex_card_route_kind(*card)};
    for (const json::Value& m : build_stack_member_models(input)) {
      const std::string* slug = json::find_string(m, "slug");
      if (slug == nullptr) {
        continue;
      }
      const std::string* shown = json::find_string(m, "display_name");
      CodexStackMemberModel entry{
          .id = codex_stack_model_route_name(key, *slug),
          .provider_id = card->id,
          .display_name = (shown != nullptr ? *shown : *slug) + "（" + card->name + "）"};
      if (const json::Value* levels = json_member(m, "supported_reasoning_levels");
          levels != nullptr && levels->is_array()) {
        for (const json::Value& level : *levels) {
          if (const std::string* effort = json::find_string(level, "effort")) {
            entry.efforts.push_back(*effort);
          }
        }
      }
      if (const std::string* effort = json::find_string(m, "default_reasoning_level")) {
        entry.default_effort = *effort;
      }
      out.push_back(std::move(entry));
    }
  }
  return out;
}

std::optional<json::Value> adopt_codex_stack_catalog_config(const json::Value& settings) {
  const auto text = config_text_of(settings);
  if (!settings.is_object() || !text) {
    return std::nullopt;
  }
  json::Value out = settings;
  if (auto stripped = strip_user_model_catalog(*text)) {
    out["config"] = std::move(*stripped);
  }
  return out;
}

live::KeyPath build_codex_agent_path(std::string_view name) {
  return {"agents", std::string(name)};
}

CodexLoginPolicy codex_login_policy(const CodexAuthPlan& plan, std::string_view op,
                                    const CodexSwitchSettings& settings) {
  using K = CodexAuthPlan::Kind;
  using P = CodexLoginPolicy::Kind;
  switch (plan.kind) {
    case K::Clear:
      return {P::Clear, op == "detach" || settings.preserve_official_auth, {}};
    case K::RestoreLast:
      return {P::RestoreLast, op == "attach" || op == "enter", {}};
    case K::RestoreCard:
      return {P::RestoreCard, false, plan.value};
    case K::Install:
      return {P::Install, false, plan.value};
  }
  return {};
}

std::vector<KeyValue> project_codex_provider_fields(const Provider& card) {
  auto config = codex_live_config(card.settings_config, codex_card_on_official_login(card), true);
  if (!config) {
    TLOG_WARN(kLogTarget, "无法投影 Codex 供应商 {} 的独有字段，切走时不清理它们: {}", card.id,
              config.error().display());
    return {};
  }
  std::vector<KeyValue> out = config->model_keys;
  out.insert(out.end(), config->extra_keys.begin(), config->extra_keys.end());
  return out;
}

Result<CodexDirectPlan> build_codex_direct_config(const database::Database& db,
                                                  const Provider* previous,
                                                  const CodexSwitchTarget& target,
                                                  const CodexLoginResolution& resolution,
                                                  const CodexSwitchSettings& settings) {
  using K = CodexAuthPlan::Kind;
  CodexDirectPlan plan;
  RowCredentials rows = TRY(collect_row_credentials(db));
  plan.provider_api_keys = std::move(rows.api_keys);
  plan.provider_logins = std::move(rows.logins);

  const Provider* card = target.card;
  const bool official = card != nullptr && codex_card_on_official_login(*card);
  CodexLiveConfig config;
  if (card != nullptr) {
    config = TRY(codex_live_config(card->settings_config, official, false));
  }

  // The auth plan.
  if (card == nullptr) {
    plan.auth_plan = {K::RestoreLast, {}};
  } else if (official && resolution.target_account) {
    plan.auth_plan = {K::Install, resolution.target_account->auth};
  } else if (official) {
    plan.auth_plan = {K::RestoreCard, card_auth(*card)};
  } else {
    plan.auth_plan = {target.is_takeover() ? K::RestoreLast : K::Clear, {}};
  }
  // The card itself (an edit, or a switch with no earlier card) is not a previous card.
  const bool other_previous = previous != nullptr && (card == nullptr || previous->id != card->id);
  if (other_previous && codex_card_on_official_login(*previous) &&
      !codex_bound_account_id(*previous)) {
    plan.previous_card_auth = card_auth(*previous);
  }
  if (resolution.official_models.kind == CodexOfficialModelsForLogin::Kind::Available) {
    plan.expected_login_identity = resolution.official_models.login_identity;
  }

  // The configuration part.
  CodexProjection& part = plan.config_part;
  part.model_keys = config.model_keys;
  part.nested_keys = config.nested_keys;
  part.extra_keys = config.extra_keys;
  part.recorded_entries = std::move(rows.entries);
  // An edit of the current card removes what its stored form owned and the edit dropped.
  if (previous != nullptr) {
    part.previous_own_fields = project_codex_provider_fields(*previous);
  }
  std::string selector;
  std::string table_text;
  if (target.is_takeover()) {
    toml::Table table = proxy_table_for(config, *target.proxy_url);
    selector = "custom";
    table_text = json::dump_compact(toml::to_json(table));
    part.target = TargetCustom{std::move(table)};
    plan.config_kind = CodexConfigKind::ProxyTable;
    if (official && !settings.proxy_without_official_login) {
      plan.openai_route_url = *target.proxy_url;
    }
  } else {
    std::visit(
        [&](const auto& choice) {
          using T = std::decay_t<decltype(choice)>;
          if constexpr (std::is_same_v<T, ChoiceCustom>) {
            toml::Table shown = choice.table;
            shown.remove("requires_openai_auth");
            selector = "custom";
            table_text = json::dump_compact(toml::to_json(shown));
            part.target = TargetCustom{choice.table};
          } else if constexpr (std::is_same_v<T, ChoiceBuiltIn>) {
            part.target = TargetBuiltIn{choice.id, choice.override_table};
          } else {
            part.target = TargetNoProvider{};
          }
        },
        config.choice);
  }
  if (target.is_takeover() && card != nullptr && !target.stack_members.empty()) {
    if (auto catalog = stack_catalog(*card, official, config, target, resolution, settings,
                                     part.nested_keys)) {
      plan.model_catalog = json::dump_pretty(*catalog);
      part.program_catalog = true;
    }
  }

  // The contract parts.
  json::Value parts = json::Value::object();
  parts["app"] = std::string(kApp);
  parts["version"] = 1;
  parts["url"] = target.proxy_url.value_or("");
  parts["top"] = pairs_json(config.model_keys);
  parts["nested"] = nested_json(part.nested_keys);
  parts["exclusive"] = pairs_json(config.extra_keys);
  parts["selector"] = selector;
  parts["table"] = table_text;
  parts["catalog"] = plan.model_catalog ? json::Value(*live::live_file_digest(*plan.model_catalog))
                                        : json::Value(nullptr);
  parts["managed"] = plan.auth_plan.kind == K::Install;
  parts["login"] = nullptr;
  if (plan.auth_plan.kind == K::RestoreCard) {
    if (auto key = codex_login_key(plan.auth_plan.value)) {
      parts["login"] = *key;
    }
  }
  if (plan.openai_route_url) {
    parts["openai_route"] = true;
  }
  if (target.is_takeover() && official && settings.proxy_without_official_login) {
    parts["without_login"] = true;
  }
  plan.contract_digest = mode::contract_key(parts);
  plan.contract_parts = std::move(parts);
  return plan;
}

Result<CodexSwitchPreview> preview_codex_direct_switch(const CodexSwitchEnv& env,
                                                       const Provider* previous,
                                                       const CodexSwitchTarget& target,
                                                       const CodexLoginResolution& resolution) {
  CodexSwitchPreview out;
  out.plan = TRY(build_codex_direct_config(env.db, previous, target, resolution, env.settings));
  Decided d = decide(env, "switch", out.plan, resolution, false);
  out.decision = std::move(d.decision);
  out.current_auth = std::move(d.auth.value);
  return out;
}

Status switch_codex_official_login(const CodexSwitchEnv& env, std::string_view op,
                                   const CodexDirectPlan& plan,
                                   const CodexLoginResolution& resolution,
                                   mode::PendingTarget context,
                                   const live::TomlLiveEditSet* extra) {
  // 1. The write lock, finishing an earlier write.
  const mode::PublishStep publish = mode::publish_step_for(env.db);
  mode::LiveWriteGuard guard = TRY(mode::begin_live_write(env.app_dir, std::string(kApp), publish));
  const LiveAuthFiles files{env.codex_dir, env.app_dir};

  // 2. The previous account's live credentials are still those adopted.
  if (resolution.previous_account && resolution.previous_account->refresh_token) {
    TRY_VOID(ensure_codex_live_auth_unchanged(files, resolution.previous_account->account_id,
                                              resolution.previous_account->refresh_token));
  }

  // 3-4. auth.json, the stash and the decision.
  Decided d = decide(env, op, plan, resolution, true);
  const CodexLoginDecision& decision = d.decision;

  // 5. Where Codex reads its login from.
  const std::string config_text = read_codex_config_text(env.codex_dir).value_or(std::string());
  const CodexCredentialsStore store = codex_cli_auth_credentials_store(config_text);
  const std::optional<json::Value> after = auth_after(decision.outcome, d.auth.value);

  // 6. The official model list was fetched for the login Codex will hold.
  if (plan.expected_login_identity) {
    const auto& cs = resolution.credential_store_login;
    using CK = CodexCredentialStoreLogin::Kind;
    std::optional<std::optional<json::Value>> reads;
    if (store == CodexCredentialsStore::File) {
      reads = after;
    } else if (store == CodexCredentialsStore::Keyring && cs.kind == CK::Value) {
      reads = std::optional<json::Value>(cs.value);
    } else if (store == CodexCredentialsStore::Auto && cs.kind == CK::Value) {
      reads = std::optional<json::Value>(cs.value);
    } else if (store == CodexCredentialsStore::Auto && cs.kind == CK::UseFile) {
      reads = after;
    }
    const std::int64_t now = env.now_seconds ? env.now_seconds() : system_now_seconds();
    if (!reads || official_identity(*reads, now) != plan.expected_login_identity) {
      return fail(official_models_login_changed());
    }
  }

  // 7. An unreadable stash is never replaced.
  if (d.stash.unreadable && decision.stash) {
    return fail(stash_unreadable(codex_login_stash_path(env.app_dir), *d.stash.unreadable));
  }

  // 8. requires_openai_auth and the configuration's form.
  bool requires_auth = false;
  if (store == CodexCredentialsStore::File) {
    requires_auth = decision.usable;
  } else if (store != CodexCredentialsStore::Ephemeral) {
    requires_auth = plan.auth_plan.kind != CodexAuthPlan::Kind::Clear || op == "detach" ||
                    env.settings.preserve_official_auth;
  }
  CodexProjection part = plan.config_part;
  if (plan.openai_route_url && requires_auth) {
    part.target = TargetOfficialAtUrl{*plan.openai_route_url, false};
  } else if (plan.config_kind == CodexConfigKind::ProxyTable) {
    if (auto* custom = std::get_if<TargetCustom>(&part.target)) {
      custom->table.insert("requires_openai_auth", toml::Item(toml::Value::boolean(requires_auth)));
    }
  }

  std::vector<mode::PlannedFile> edits;
  // 9. auth.json
  const std::filesystem::path auth_path = codex_auth_path(env.codex_dir);
  if (d.auth.readable && decision.outcome.kind != Outcome::Keep) {
    live::OptBytes next;
    if (decision.outcome.kind == Outcome::Install) {
      next = json::dump_pretty(decision.outcome.value);
    }
    if (next != d.auth.bytes) {
      edits.push_back(
          {.path = auth_path, .is_private = true, .transform = guarded(d.auth.bytes, next)});
    }
  }
  // config.toml: the editor's edits, then the plan's part. Like the login files it is staged
  // owner-only (it may carry a bearer token); only the model catalogue keeps the default mode.
  std::optional<live::TomlLiveEditSet> extra_edits;
  if (extra != nullptr) {
    extra_edits = *extra;
  }
  edits.push_back(
      {.path = codex_config_path(env.codex_dir),
       .is_private = true,
       .transform = [part, extra_edits](const live::Path& path, const live::OptBytes& current)
           -> live::LiveResult<live::OptBytes> {
         std::string text = current.value_or(std::string());
         if (extra_edits) {
           auto edited = live::apply_live_edits_to_text(path, current, *extra_edits);
           if (!edited) {
             return std::unexpected(std::move(edited.error()));
           }
           text = std::move(*edited);
         }
         auto doc = live::parse_toml_document(path.string(), text);
         if (!doc) {
           return std::unexpected(std::move(doc.error()));
         }
         auto projected = codex_live_projection(part, path.string(), *doc);
         if (!projected) {
           return std::unexpected(std::move(projected.error()));
         }
         return live::OptBytes(doc->to_string());
       }});
  // The catalogue of the stack mode: model names only, in the ordinary mode.
  if (plan.model_catalog) {
    std::string catalog = *plan.model_catalog;
    edits.push_back({.path = codex_catalog_path(env.codex_dir),
                     .is_private = false,
                     .transform = [catalog](const live::Path&, const live::OptBytes&)
                         -> live::LiveResult<live::OptBytes> { return live::OptBytes(catalog); },
                     .may_hold_secret = false});
  }
  // 10. The ownership marker.
  const std::filesystem::path marker_path = codex_marker_path(env.app_dir);
  auto marker_read = live::read_live_text(marker_path);
  if (!marker_read) {
    return fail(live::live_error_to_app_error(std::move(marker_read.error())));
  }
  const live::OptBytes marker_bytes = *marker_read;
  std::optional<live::OptBytes> marker_next;
  if (decision.outcome.kind == Outcome::Install && resolution.target_account &&
      json::equal(decision.outcome.value, resolution.target_account->auth)) {
    auto built = TRY(build_codex_managed_oauth_marker(decision.outcome.value,
                                                      resolution.target_account->account_id));
    if (built) {
      marker_next = live::OptBytes(std::move(*built));
    }
  } else if (marker_bytes &&
             ((d.managed && decision.outcome.kind == Outcome::Remove) ||
              (resolution.previous_account && !resolution.previous_account->refresh_token))) {
    marker_next = live::OptBytes();
  }
  // An unreadable auth.json stays as it is, and so do the marker and the stash that describe
  // it: a login taken out of the stash would otherwise be lost.
  if (!d.auth.readable) {
    marker_next.reset();
  }
  if (marker_next && *marker_next != marker_bytes) {
    edits.push_back({.path = marker_path,
                     .is_private = true,
                     .transform = guarded(marker_bytes, *marker_next)});
  }
  // 11. The stash.
  if (decision.stash && d.auth.readable) {
    edits.push_back(
        {.path = codex_login_stash_path(env.app_dir),
         .is_private = true,
         .transform = guarded(d.stash_bytes, serialize_codex_login_stash(*decision.stash))});
  }
  // 12. One journaled write.
  (void)TRY(mode::run_live_write(guard, op, std::move(edits), std::move(context), publish));
  // 13.
  if (env.after_write) {
    env.after_write();
  }
  return {};
}

Status switch_codex_direct(const CodexSwitchEnv& env, const CodexAccountOps& accounts,
                           std::string_view op, const Provider* previous, const Provider& target,
                           mode::PendingTarget context) {
  const CodexSwitchTarget switch_target{.card = &target};
  CodexLoginResolution resolution =
      TRY(resolve_codex_switch_login(accounts, previous, switch_target));
  CodexDirectPlan plan =
      TRY(build_codex_direct_config(env.db, previous, switch_target, resolution, env.settings));
  return switch_codex_official_login(env, op, plan, resolution, std::move(context));
}

}  // namespace tallowby::tools::codex
