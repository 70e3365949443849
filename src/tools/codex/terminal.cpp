/*
 * Works out how to start Codex in a terminal on a chosen provider while config.toml stays as it
 * is. The result is a plan of environment variables, key=value overrides and, where needed,
 * catalogue text. codex_terminal_routing_check turns away providers that need the local router,
 * then compares the live config with what the provider sets. A managed live key the provider
 * leaves out is overridden with a derived value, passed over, or put on a list of uncovered keys,
 * and a nonempty list fails the call. The other functions supply the provider's config, its
 * catalogue and the lookups for that comparison.
 */
#include "tools/codex/terminal.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "mode/current.hpp"
#include "models/provider.hpp"
#include "models/provider_auth.hpp"
#include "tools/codex/catalog.hpp"
#include "tools/codex/catalog_build.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/model_providers.hpp"
#include "tools/codex/stack_catalog.hpp"

namespace tallowby::tools::codex {

namespace fs = std::filesystem;

namespace {

std::string render(const toml::Value& v) { return toml::toml_override_value(toml::Item(v)); }
std::string render_string(std::string_view s) { return toml::toml_override_string(s); }
std::string render_table(const toml::Table& t) { return toml::toml_override_table(t); }

// Segments are joined with dots and without quoting: {"a", "b"} gives "a.b".
std::string joined(const live::KeyPath& path) {
  std::string out;
  for (const auto& k : path) {
    out += out.empty() ? k : "." + k;
  }
  return out;
}

std::string provider_word(const models::Provider& p) { return p.name; }

// Without overrides Codex runs on the live config as it stands; CODEX_HOME still fixes which
// directory that is.
CodexTerminalPlan empty_plan(const fs::path& codex_dir) {
  CodexTerminalPlan plan;
  plan.environment.emplace_back("CODEX_HOME", codex_dir.string());
  return plan;
}

bool is_official_card(const models::Provider& p) { return p.category == "official"; }

// `path` needs at least one segment, because back() on an empty one is undefined. The loop walks
// all but the last segment and gives null as soon as a step is missing or is not a table.
const toml::Item* leaf(const toml::Table& root, const live::KeyPath& path) {
  const toml::Table* t = &root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const toml::Item* step = t->get(path[i]);
    t = step != nullptr ? step->as_table_like() : nullptr;
    if (t == nullptr) {
      return nullptr;
    }
  }
  return t->get(path.back());
}

}  // namespace

// Works from the provider's stored settings, whereas default_model_catalog needs just a model name
// and a config text.
ProviderCatalogBuilder default_provider_catalog() {
  return [](const models::Provider& provider, const std::string& section,
            mode::CodexRouteKind kind) -> Result<std::optional<json::Value>> {
    return build_codex_model_catalog(provider.settings_config, section, kind);
  };
}

ModelCatalogBuilder default_model_catalog() {
  return [](const std::string& model, const std::string& config_text,
            mode::CodexRouteKind kind) -> Result<std::optional<json::Value>> {
    return single_model_catalog(model, config_text, kind);
  };
}

// Both flags are settled here because codex_live_config receives the settings alone and not the
// provider they belong to.
Result<CodexLiveConfig> codex_live_config_for_provider(const models::Provider& provider) {
  const bool official = is_official_card(provider) || mode::uses_codex_official_auth(provider);
  const bool fallback =
      models::provider_auth_kind(provider) == models::ProviderAuthKind::XaiOauth ||
      models::provider_auth_kind_with_copilot_url(provider) ==
          models::ProviderAuthKind::GithubCopilot;
  return codex_live_config(provider.settings_config, official, fallback);
}

// True means a terminal cannot reach the provider directly: it has an auth kind of its own, is
// bound to a managed account, or uses one of the two API formats named below. Without meta, the
// auth kind alone decides.
bool provider_needs_local_router(const models::Provider& provider) {
  if (models::provider_auth_kind(provider) != models::ProviderAuthKind::None) {
    return true;
  }
  if (provider.meta) {
    if (provider.meta->auth_binding &&
        provider.meta->auth_binding->source == models::AuthBindingSource::ManagedAccount) {
      return true;
    }
    if (provider.meta->api_format == "anthropic" || provider.meta->api_format == "openai_chat") {
      return true;
    }
  }
  return false;
}

bool codex_should_disable_web_search(const json::Value& settings, std::string_view config_text,
                                     mode::CodexRouteKind kind) {
  switch (kind) {
    case mode::CodexRouteKind::Chat:
      return false;
    case mode::CodexRouteKind::Copilot:
    case mode::CodexRouteKind::Anthropic:
      return true;
    // Both conditions must hold, so a provider whose settings list no models keeps web search even
    // when its vendor is listed.
    case mode::CodexRouteKind::Responses:
      return !parse_model_catalog_entries(settings).empty() &&
             codex_provider_is_listed_vendor(config_text);
  }
  return false;
}

std::vector<KeyValue> codex_extra_keys_for_provider(const models::Provider& provider,
                                                    const CodexLiveConfig& config) {
  std::vector<KeyValue> keys = config.extra_keys;
  std::string text;
  // The const subscript needs the key to exist, hence the contains test before it. A missing or
  // non-string config leaves the text empty.
  if (const auto* c = provider.settings_config.is_object() ? &provider.settings_config : nullptr;
      c != nullptr && c->contains("config") && (*c)["config"].is_string()) {
    text = (*c)["config"].get<std::string>();
  }
  if (codex_should_disable_web_search(provider.settings_config, text,
                                      mode::codex_card_route_kind(provider))) {
    // Any earlier entry goes first, so the list holds a single web_search key and the override is
    // not pushed twice with different values.
    std::erase_if(keys, [](const KeyValue& kv) { return kv.first == "web_search"; });
    keys.emplace_back("web_search", toml::Value::string("disabled"));
  }
  return keys;
}

// Forms the setting for a catalogue file once its path is known; the plan itself carries the
// catalogue as text, not as a path.
std::string catalog_path_override(std::string_view path) {
  return "model_catalog_json=" + render_string(path);
}

// The value is inserted as it is, so strings must already be rendered as TOML; numbers and
// booleans can be passed as bare text.
void push_config_override(std::vector<std::string>& list, std::string_view key,
                          std::string_view value_text) {
  list.push_back(std::string(key) + "=" + std::string(value_text));
}

// Null is allowed, so the result of a failed model lookup can be passed in and the caller's
// fallback applies.
std::optional<std::string> catalog_model_string(const json::Value* entry, std::string_view member) {
  if (entry == nullptr || !entry->is_object()) {
    return std::nullopt;
  }
  auto it = entry->find(member);
  return it != entry->end() && it->is_string() ? std::optional(it->get<std::string>())
                                               : std::nullopt;
}

// A missing or non-table step gives null. The result points into `doc`, which has to outlive it.
const toml::Table* live_provider_table(const toml::Document& doc, std::string_view id) {
  const toml::Item* providers = doc.root().get("model_providers");
  const toml::Table* t = providers != nullptr ? providers->as_table_like() : nullptr;
  const toml::Item* entry = t != nullptr ? t->get(id) : nullptr;
  return entry != nullptr ? entry->as_table_like() : nullptr;
}

// Lists live keys that the provider's table lacks and that would therefore show through the
// override. If live has base_url and http_headers with A, and the provider has base_url and
// http_headers with B, then base_url is covered, the two http_headers tables are compared in turn,
// and "model_providers.custom.http_headers.A" is reported. A key on both sides counts as covered
// unless both values are tables.
void collect_uncovered_keys(const toml::Table& live, const toml::Table& provider,
                            const std::string& prefix, bool top_level,
                            std::vector<std::string>& out) {
  for (const auto& entry : live.entries()) {
    if (entry.item.is_none()) {
      continue;
    }
    const std::string& key = entry.key.get();
    const std::string path = prefix + "." + key;
    const toml::Item* mine = provider.get(key);
    if (mine == nullptr || mine->is_none()) {
      // Let through at the first level only: the retry and timeout settings, and a live bearer
      // token when the provider reads its key from env_key. The same names deeper down are
      // reported.
      if (top_level && ((key == "experimental_bearer_token" && provider.contains("env_key")) ||
                        key == "request_max_retries" || key == "stream_max_retries" ||
                        key == "stream_idle_timeout_ms")) {
        continue;
      }
      out.push_back(path);
    } else if (entry.item.is_table_like() && mine->is_table_like()) {
      collect_uncovered_keys(*entry.item.as_table_like(), *mine->as_table_like(), path, false, out);
    }
  }
}

Result<CodexTerminalPlan> codex_terminal_routing_check(const TerminalContext& context,
                                                       const models::Provider& provider) {
  if (provider_needs_local_router(provider)) {
    const std::string& n = provider_word(provider);
    return fail(AppError::localized(
        "codex.terminal.needs_routing", "「" + n + "」要经本地路由才能用，终端不能直连它",
        "\"" + n +
            "\" only works through the local router, so a terminal can't connect to it "
            "directly"));
  }
  const bool routed = mode::is_proxy_mode(context.app_dir, models::AppType::Codex);
  auto current = TRY(
      mode::current_provider_id_for_app(context.db, context.app_dir, models::AppType::Codex, true));
  // If the provider is current and proxy mode is off, the live config is taken as its own and
  // nothing is overridden. In proxy mode a custom or built-in choice goes on to the overrides,
  // while the other two stop here with an empty plan. They must be handled now, because further
  // down those choices are an error.
  if (current && *current == provider.id) {
    if (!routed) {
      return empty_plan(context.codex_dir);
    }
    auto config = TRY(codex_live_config_for_provider(provider));
    if (std::holds_alternative<ChoiceOfficial>(config.choice) ||
        std::holds_alternative<ChoiceUnspecified>(config.choice)) {
      return empty_plan(context.codex_dir);
    }
  }

  // No text counts as empty text, which parses to a document without keys, so nothing can be left
  // uncovered.
  std::string live_text = read_codex_config_text(context.codex_dir).value_or(std::string());
  auto parsed = toml::parse(live_text);
  if (!parsed) {
    std::string err = parsed.error().display();
    return fail(AppError::localized("codex.terminal.live_unparsable",
                                    "Codex 的 config.toml 无法解析：" + err,
                                    "Codex's config.toml cannot be parsed: " + err));
  }
  const toml::Document& live = *parsed;
  const toml::Table& root = live.root();
  if (const toml::Item* profile = root.get("profile");
      profile != nullptr && profile->as_value() != nullptr && profile->as_value()->is_string()) {
    return fail(AppError::localized(
        "codex.terminal.profile_selected",
        "Codex 的 config.toml 选了 profile，它的设置会盖过终端的覆盖。请先切换到这张卡，再打开终端",
        "Codex's config.toml selects a profile, whose settings would override the terminal's. "
        "Switch to this provider first, then open the terminal"));
  }
  CodexLiveConfig config = TRY(codex_live_config_for_provider(provider));

  CodexTerminalPlan plan;
  // Gathered through the whole function instead of failing at the first one, so the error can name
  // them all.
  std::vector<std::string> uncovered;
  std::optional<std::pair<std::string, std::string>> key_variable;
  if (auto* custom = std::get_if<ChoiceCustom>(&config.choice)) {
    // A copy, because `config` is needed unchanged when codex_model_provider_section reads it for
    // the catalogue.
    toml::Table table = custom->table;
    // Moves the token out of the table and into an environment variable, so the rendered override
    // carries the variable's name and not the token.
    if (custom->credential == CredentialMode::BearerToken) {
      auto token = toml_nonempty_string(table.get("experimental_bearer_token"));
      table.remove("experimental_bearer_token");
      table.insert("env_key", toml::Item(toml::Value::string(std::string(kTerminalKeyVariable))));
      key_variable.emplace(std::string(kTerminalKeyVariable), token.value_or(std::string()));
    }
    const toml::Table* live_custom = live_provider_table(live, "custom");
    const bool live_requires =
        live_custom != nullptr && live_custom->get("requires_openai_auth") != nullptr &&
        live_custom->get("requires_openai_auth")->as_value() != nullptr &&
        live_custom->get("requires_openai_auth")->as_value()->as_bool() == true;
    const bool keyed = custom->credential == CredentialMode::EnvKey ||
                       custom->credential == CredentialMode::BearerToken;
    // Written in every case so that the live value cannot show through. It is true only when the
    // provider brings a key and the live table already says true: live true without a key gives
    // false, and so does a live table that lacks the setting.
    table.insert("requires_openai_auth", toml::Item(toml::Value::boolean(keyed && live_requires)));
    // Defaults for what the provider leaves out; without them a live wire_api or
    // supports_websockets would stay in force.
    if (!table.contains("wire_api")) {
      table.insert("wire_api", toml::Item(toml::Value::string("responses")));
    }
    if (!table.contains("supports_websockets")) {
      table.insert("supports_websockets", toml::Item(toml::Value::boolean(false)));
    }
    // Runs after the inserts above. Any earlier, live values of those three settings could be
    // reported as uncovered although the override sets them.
    if (live_custom != nullptr) {
      collect_uncovered_keys(*live_custom, table, "model_providers.custom", true, uncovered);
    }
    push_config_override(plan.config_overrides, "model_provider", render_string("custom"));
    push_config_override(plan.config_overrides, "model_providers.custom", render_table(table));
  } else if (auto* built_in = std::get_if<ChoiceBuiltIn>(&config.choice)) {
    push_config_override(plan.config_overrides, "model_provider", render_string(built_in->id));
    // Without a table of its own, a built-in provider needs just its id selected.
    if (built_in->override_table) {
      const std::string prefix = "model_providers." + built_in->id;
      if (const toml::Table* live_entry = live_provider_table(live, built_in->id)) {
        collect_uncovered_keys(*live_entry, *built_in->override_table, prefix, true, uncovered);
      }
      push_config_override(plan.config_overrides, prefix, render_table(*built_in->override_table));
    }
  } else {
    const std::string& n = provider_word(provider);
    return fail(AppError::localized(
        "codex.terminal.follows_login",
        "「" + n +
            "」跟着 Codex 自己的登录走，终端没法只对这一次换成它。请先切换到这张卡，再打开终端",
        "\"" + n +
            "\" uses Codex's own sign-in, which can't be swapped for a single terminal. "
            "Switch to this provider first, then open the terminal"));
  }

  // From here on `keys` is the full list of top-level settings the provider brings; the loops
  // below read it to push overrides and to see which live keys are already handled.
  std::vector<KeyValue> keys = config.model_keys;
  for (auto& kv : codex_extra_keys_for_provider(provider, config)) {
    keys.push_back(std::move(kv));
  }
  std::optional<std::string> model;
  // Must run before the keys are rendered. A relative catalogue path is anchored at codex_dir, so
  // it does not depend on the directory the terminal starts in, and the model name is noted for
  // the lookups below.
  for (auto& [key, value] : keys) {
    if (key == "model_catalog_json" && value.is_string() &&
        !fs::path(*value.as_string()).is_absolute()) {
      value = toml::Value::string((context.codex_dir / *value.as_string()).string());
    }
    if (key == "model" && value.is_string()) {
      model = *value.as_string();
    }
  }
  auto has_key = [&](std::string_view k) {
    return std::ranges::any_of(keys, [&](const KeyValue& kv) { return kv.first == k; });
  };

  std::optional<json::Value> catalog;
  // No catalogue is built when the provider's model keys already name one.
  if (find_model_catalog_entry(config.model_keys) == nullptr) {
    const mode::CodexRouteKind kind = mode::codex_card_route_kind(provider);
    if (context.provider_catalog) {
      catalog = TRY(context.provider_catalog(provider, codex_model_provider_section(config), kind));
    }
    // A catalogue for the one model is tried when the live config names a catalogue file, which
    // would otherwise stay in force, and the provider's model is known.
    if (!catalog && root.contains("model_catalog_json") && model && context.model_catalog) {
      catalog = TRY(context.model_catalog(*model, live_text, kind));
    }
  }
  const json::Value* model_entry = nullptr;
  if (catalog) {
    plan.model_catalog = json::dump_pretty(*catalog);
    auto models = catalog->find("models");
    if (model && models != catalog->end() && models->is_array()) {
      for (const auto& m : *models) {
        // Compares two optionals. `model` holds a value here, so an entry without a string slug
        // cannot match.
        if (catalog_model_string(&m, "slug") == model) {
          model_entry = &m;
          break;
        }
      }
    }
  }

  for (const auto& [key, value] : keys) {
    push_config_override(plan.config_overrides, key, render(value));
  }

  // Gives a value whether or not the model was found: an entry whose default_reasoning_level is
  // "high" yields "high", and no entry yields the fallback, such as "medium".
  auto entry_string = [&](std::string_view member, std::string_view fallback) {
    return render_string(catalog_model_string(model_entry, member).value_or(std::string(fallback)));
  };
  std::vector<std::string_view> live_keys(kCodexManagedTopLevelKeys.begin(),
                                          kCodexManagedTopLevelKeys.end());
  live_keys.insert(live_keys.end(), kCodexExtraKeys.begin(), kCodexExtraKeys.end());
  // Goes through live top-level keys that could carry another provider's settings into this
  // session. Keys the provider sets were pushed above, so has_key skips them.
  for (std::string_view key : live_keys) {
    const toml::Item* item = root.get(key);
    if (item == nullptr || item->is_none() || has_key(key)) {
      continue;
    }
    const std::string k(key);
    // There is no derived value for these two, so a live one the provider does not set blocks the
    // plan.
    if (key == "model" || key == "model_auto_compact_token_limit") {
      uncovered.push_back(k);
    } else if (key == "review_model") {
      // The live review model was chosen for another provider, so reviews use this provider's
      // model instead.
      if (model) {
        push_config_override(plan.config_overrides, k, render_string(*model));
      } else {
        uncovered.push_back(k);
      }
    } else if (key == "model_reasoning_effort" || key == "plan_mode_reasoning_effort") {
      push_config_override(plan.config_overrides, k,
                           entry_string("default_reasoning_level", "medium"));
    } else if (key == "model_verbosity") {
      push_config_override(plan.config_overrides, k, entry_string("default_verbosity", "medium"));
    } else if (key == "model_catalog_json") {
      // The plan's catalogue text takes the place of the live file; if none was built, the live
      // path would remain in force.
      if (!plan.model_catalog) {
        uncovered.push_back(k);
      }
    } else if (key == "model_context_window") {
      const json::Value* w = model_entry != nullptr && model_entry->contains("context_window")
                                 ? &(*model_entry)["context_window"]
                                 : nullptr;
      // A negative number is refused because converting it to unsigned would wrap: -1 would be
      // written as 18446744073709551615.
      if (w != nullptr &&
          (w->is_number_unsigned() || (w->is_number_integer() && w->get<std::int64_t>() >= 0))) {
        push_config_override(plan.config_overrides, k, std::to_string(w->get<std::uint64_t>()));
      } else {
        uncovered.push_back(k);
      }
    } else if (key == "model_supports_reasoning_summaries") {
      const json::Value* s =
          model_entry != nullptr && model_entry->contains("supports_reasoning_summaries")
              ? &(*model_entry)["supports_reasoning_summaries"]
              : nullptr;
      // An absent or non-boolean flag counts as false, so a live true does not carry over to a
      // model that does not declare support.
      push_config_override(plan.config_overrides, k,
                           s != nullptr && s->is_boolean() && s->get<bool>() ? "true" : "false");
    }
    // model_provider, openai_base_url, base_url, wire_api, disable_response_storage,
    // experimental_bearer_token and web_search need nothing.
  }

  for (const auto& [path, value] : config.nested_keys) {
    push_config_override(plan.config_overrides, joined(path), render(value));
  }
  // Does the same for nested keys. Paths the provider sets were pushed just above, and a live item
  // that is a table rather than a plain value is passed over.
  for (const live::KeyPath& path : codex_nested_model_keys()) {
    const bool kept = std::ranges::any_of(config.nested_keys,
                                          [&](const PathValue& p) { return p.first == path; });
    const toml::Item* item = leaf(root, path);
    if (kept || item == nullptr || item->as_value() == nullptr) {
      continue;
    }
    // This key holds an effort level and takes the model's default; the remaining paths are given
    // the provider's model name.
    if (path.back() == "default_subagent_reasoning_effort") {
      push_config_override(plan.config_overrides, joined(path),
                           entry_string("default_reasoning_level", "medium"));
    } else if (model) {
      push_config_override(plan.config_overrides, joined(path), render_string(*model));
    } else {
      uncovered.push_back(joined(path));
    }
  }

  // Failing here drops the whole plan, overrides and catalogue included, so a caller cannot start
  // a terminal with part of the other provider's settings.
  if (!uncovered.empty()) {
    std::string list;
    for (const auto& u : uncovered) {
      list += list.empty() ? u : ", " + u;
    }
    const std::string& n = provider_word(provider);
    return fail(AppError::localized(
        "codex.terminal.uncovered",
        "Codex 的 config.toml 里有当前供应商留下的 " + list +
            "，终端覆盖不掉，可能把它的设置带给「" + n + "」。请先切换到这张卡，再打开终端",
        "Codex's config.toml has " + list +
            " left by the current provider. The terminal can't override them, so they could "
            "carry over to \"" +
            n + "\". Switch to this provider first, then open the terminal"));
  }
  // Set when a bearer token was taken out of the provider table; the env_key written there names
  // this same variable, so the two must stay in step.
  if (key_variable) {
    plan.environment.push_back(std::move(*key_variable));
  }
  plan.environment.emplace_back("CODEX_HOME", context.codex_dir.string());
  return plan;
}

}  // namespace tallowby::tools::codex
