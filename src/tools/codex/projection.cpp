/*
 * Reads a stored Codex provider into a CodexLiveConfig and applies a CodexProjection to a live
 * config.toml. codex_live_config parses the provider's text, copies out its plain values and
 * settles on one provider choice; tables for a custom provider pass through complete_custom_table,
 * which fixes how they authenticate. codex_live_projection edits the document in numbered steps
 * whose order matters: stale keys go first, then the selector and the `model_providers` container,
 * then the new keys, and the selected profile is checked last. The placeholder token ties the two
 * sides together, marking program-written tables and keeping them out of the secret checks.
 */
#include "tools/codex/projection.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "core/unicode.hpp"
#include "live/toml_edit.hpp"
#include "tools/codex/files.hpp"

namespace tallowby::tools::codex {

namespace {

// Ids that may be selected without a `model_providers` table of their own; any other selected id
// must have one.
constexpr std::array<std::string_view, 5> kBuiltInIds = {"amazon-bedrock", "amazon-bedrock-runtime",
                                                         "openai", "ollama", "lmstudio"};
// The built-in ids whose tables are not kept under their own name: codex_live_config turns such a
// table into a custom one, and project_container removes or renames it. The two Bedrock ids are
// left out because their tables are kept as overrides.
constexpr std::array<std::string_view, 3> kReservedIds = {"openai", "ollama", "lmstudio"};
// Stands where a real key would be. is_proxy_managed recognises a table by it, and the secret
// checks do not count it as a key, so changing it would leave tables already written with the old
// text unrecognised.
constexpr std::string_view kProxyManaged = "PROXY_MANAGED";

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view key) {
  return std::ranges::find(list, key) != list.end();
}

// An entry whose item is none counts as absent, which a plain null test would miss.
bool present(const toml::Table& t, std::string_view key) {
  const toml::Item* item = t.get(key);
  return item != nullptr && !item->is_none();
}

const toml::Table* table_at(const toml::Table& t, std::string_view key) {
  const toml::Item* item = t.get(key);
  return item != nullptr ? item->as_table_like() : nullptr;
}

toml::Value clean_copy(const toml::Value& v) {
  toml::Value out = v;
  out.decor().clear();
  return out;
}

// A table detached from where it was read: a standard table with default layout throughout.
void detach(toml::Table& t) {
  t.decor().clear();
  t.set_position(std::nullopt);
  t.header_text() = {};
  t.set_implicit(false);
  t.set_dotted(false);
  t.fmt();
  for (auto& entry : t.entries()) {
    entry.key.decor().clear();
    entry.key.set_repr(std::nullopt);
    entry.raw_segments.clear();
    entry.raw_names.clear();
    entry.eol.reset();
    // Only standard sub-tables are descended into; an inline table is a value, so just its outer
    // decor is cleared.
    if (toml::Value* v = entry.item.as_value()) {
      v->decor().clear();
    } else if (toml::Table* sub = entry.item.as_table()) {
      detach(*sub);
    }
  }
}

// Works on a copy, so the parsed document stays intact. An inline table is turned into a standard
// one first, and an item that cannot become a table yields an empty table.
toml::Table standalone_table(const toml::Item& item) {
  toml::Item copy = item;
  copy.make_table();
  toml::Table out = copy.as_table() != nullptr ? *copy.as_table() : toml::Table();
  detach(out);
  return out;
}

// The old value's decor is copied before the insert replaces it, so spacing and comments attached
// to the value in the user's file survive. With no old value, or a table under the key, the new
// value keeps its own decor.
void set_keep_decor(toml::Table& t, std::string_view key, toml::Value value) {
  if (const toml::Item* old = t.get(key); old != nullptr && old->as_value() != nullptr) {
    value.decor() = old->as_value()->decor();
  }
  t.insert(key, toml::Item(std::move(value)));
}

void set_plain(toml::Table& t, std::string_view key, toml::Value value) {
  t.insert(key, toml::Item(std::move(value)));
}

// Header names are matched without regard to case, so "Authorization" and "AUTHORIZATION" both
// count, whether the header is given directly or through an environment variable.
bool has_authorization_header(const toml::Table& table) {
  for (std::string_view headers : {"http_headers", "env_http_headers"}) {
    const toml::Table* h = table_at(table, headers);
    if (h == nullptr) {
      continue;
    }
    for (const auto& entry : h->entries()) {
      if (core::ascii_lower(entry.key.get()) == "authorization") {
        return true;
      }
    }
  }
  return false;
}

bool bool_true(const toml::Table& t, std::string_view key) {
  const toml::Item* item = t.get(key);
  return item != nullptr && item->as_value() != nullptr &&
         item->as_value()->as_bool() == std::optional<bool>(true);
}

AppError fallback_error() {
  return AppError::localized(
      "provider.codex.config.official_auth_fallback",
      "该 Codex 配置没有可用的 API 密钥，而 requires_openai_auth = true（或顶层 "
      "openai_base_url）会让 Codex 回退使用 auth.json 里的登录凭据访问第三方地址。请为供应商填写 "
      "API 密钥，或移除该回退指令",
      "This Codex config has no usable API key, and requires_openai_auth = true (or a top-level "
      "openai_base_url) would make Codex fall back to whatever login auth.json holds for a "
      "third-party route. Add an API key to the provider or remove the fallback directive");
}

// Settles how a custom table authenticates, in falling priority: `env_key`, then `auth`, `aws` or
// an authorization header, then a bearer token, then none of these. Only the last case can fail,
// when Codex would fall back to the login in auth.json and the caller does not allow that.
Result<ChoiceCustom> complete_custom_table(toml::Table table, std::string_view default_name,
                                           const json::Value& settings, const toml::Document& doc,
                                           bool allow_login_fallback) {
  if (!toml_nonempty_string(table.get("name"))) {
    set_plain(table, "name", toml::Value::string(std::string(default_name)));
  }
  // Looked up before the table is moved into the result, because the table's own token is one of
  // the sources.
  auto token = codex_bearer_token(settings, &table, doc);
  ChoiceCustom out;
  // Returns before the removal at the end, so an `env_key` table keeps `requires_openai_auth` as
  // written, and a token found above is not added to it.
  if (present(table, "env_key")) {
    out.credential = CredentialMode::EnvKey;
    out.table = std::move(table);
    return out;
  }
  // A header is taken as the credential only while `requires_openai_auth` is not true. With the
  // flag set, a token is preferred, and without a token the header does not prevent the fallback
  // refusal below.
  if (present(table, "auth") || present(table, "aws") ||
      (!bool_true(table, "requires_openai_auth") && has_authorization_header(table))) {
    out.credential = CredentialMode::OtherAuth;
  } else if (token) {
    set_plain(table, "experimental_bearer_token", toml::Value::string(*token));
    out.credential = CredentialMode::BearerToken;
    out.table = std::move(table);
    return out;
  } else {
    const toml::Table& root = doc.root();
    // A top-level `openai_base_url` counts as a fallback directive only when the document has no
    // `model_providers`; the flag in the table counts either way.
    bool falls_back = bool_true(table, "requires_openai_auth") ||
                      (present(root, "openai_base_url") && !present(root, "model_providers"));
    if (falls_back && !allow_login_fallback) {
      return fail(fallback_error());
    }
    // The header test matters here only for a table with `requires_openai_auth = true` whose
    // fallback was allowed; without the flag, a header was already handled above.
    out.credential = present(table, "query_params") || has_authorization_header(table)
                         ? CredentialMode::OtherAuth
                         : CredentialMode::NoCredential;
  }
  // Reached by OtherAuth and NoCredential. Dropping the flag keeps the written table from asking
  // for the login in auth.json; the `env_key` and token branches have returned by now with the
  // flag intact.
  table.remove("requires_openai_auth");
  out.table = std::move(table);
  return out;
}

toml::Table url_table(const std::string& url) {
  toml::Table t;
  set_plain(t, "name", toml::Value::string("Custom"));
  set_plain(t, "base_url", toml::Value::string(url));
  set_plain(t, "wire_api", toml::Value::string("responses"));
  return t;
}

// The path must not be empty, since its last segment is read unconditionally. A missing or
// non-table step on the way gives null, the same answer as a missing key.
const toml::Item* walk(const toml::Table& root, const live::KeyPath& path) {
  const toml::Table* t = &root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    t = table_at(*t, path[i]);
    if (t == nullptr) {
      return nullptr;
    }
  }
  return t->get(path.back());
}

}  // namespace

// Both directions use this list: codex_live_config collects these paths and codex_live_projection
// removes those the new provider does not set. A path added here is therefore also cleared from
// live files on a switch.
const std::array<live::KeyPath, 5>& codex_nested_model_keys() {
  static const std::array<live::KeyPath, 5> keys = {
      live::KeyPath{"agents", "default_subagent_model"},
      live::KeyPath{"agents", "default_subagent_reasoning_effort"},
      live::KeyPath{"memories", "extract_model"}, live::KeyPath{"memories", "consolidation_model"},
      // The provider form sets the sub-agent limit beside the sub-agent model, per card.
      live::KeyPath{"agents", "max_threads"}};
  return keys;
}

// The first non-empty source wins: `auth.OPENAI_API_KEY` in the settings, then the table's token,
// then the top-level one. The key from the settings is trimmed, so " abc " gives "abc" and a blank
// string falls through to the next source.
std::optional<std::string> codex_bearer_token(const json::Value& settings, const toml::Table* table,
                                              const toml::Document& doc) {
  if (settings.is_object()) {
    auto auth = settings.find("auth");
    if (auth != settings.end() && auth->is_object()) {
      auto key = auth->find("OPENAI_API_KEY");
      if (key != auth->end() && key->is_string()) {
        std::string_view t = core::trim_white_space(key->get_ref<const std::string&>());
        if (!t.empty()) {
          return std::string(t);
        }
      }
    }
  }
  if (table != nullptr) {
    if (auto t = toml_nonempty_string(table->get("experimental_bearer_token"))) {
      return t;
    }
  }
  return toml_nonempty_string(doc.root().get("experimental_bearer_token"));
}

// Collects the keys first, then tests the provider forms from most to least specific, returning at
// the first that fits. Later branches rely on the earlier ones having returned: a selected id seen
// after the first provider branch is known to be built in.
Result<CodexLiveConfig> codex_live_config(const json::Value& settings, bool official,
                                          bool allow_login_fallback) {
  if (!settings.is_object()) {
    return fail(AppError::config("Codex 供应商配置必须是 JSON 对象"));
  }
  if (!settings.contains("auth")) {
    return fail(AppError::config("Codex 供应商配置缺少 'auth' 字段"));
  }
  // A missing or non-string `config` leaves this empty, which parses as an empty document instead
  // of being an error.
  std::string text;
  if (auto c = settings.find("config"); c != settings.end() && c->is_string()) {
    text = c->get<std::string>();
  }
  auto parsed = toml::parse(text);
  if (!parsed) {
    std::string err = parsed.error().display();
    return fail(AppError::localized("provider.codex.config.invalid",
                                    "供应商的 Codex config.toml 无法解析：" + err,
                                    "The provider's Codex config.toml cannot be parsed: " + err));
  }
  const toml::Document& doc = *parsed;
  const toml::Table& root = doc.root();

  CodexLiveConfig out;
  for (std::string_view key : kCodexModelKeys) {
    // Only plain values are taken over; a table under one of these names is skipped. clean_copy
    // drops the decor so that comments from the provider's text do not travel into the live file.
    if (const toml::Item* item = root.get(key); item != nullptr && item->as_value() != nullptr) {
      out.model_keys.emplace_back(std::string(key), clean_copy(*item->as_value()));
    }
  }
  // A reference to the program's own catalogue file is left out, since step 9 of the projection
  // writes that reference itself. Only a catalogue chosen by the user travels as a model key.
  if (const toml::Item* item = root.get("model_catalog_json");
      item != nullptr && item->as_value() != nullptr && item->as_value()->is_string() &&
      !is_program_catalog_file(*item->as_value()->as_string())) {
    out.model_keys.emplace_back("model_catalog_json", clean_copy(*item->as_value()));
  }
  for (const live::KeyPath& path : codex_nested_model_keys()) {
    if (const toml::Item* item = walk(root, path); item != nullptr && item->as_value() != nullptr) {
      out.nested_keys.emplace_back(path, clean_copy(*item->as_value()));
    }
  }
  for (std::string_view key : kCodexExtraKeys) {
    if (const toml::Item* item = root.get(key); item != nullptr && item->as_value() != nullptr) {
      out.extra_keys.emplace_back(std::string(key), clean_copy(*item->as_value()));
    }
  }
  // Returns after the keys are collected, so an official provider still carries its model and
  // extra keys, but its `model_providers` and selector are not examined.
  if (official) {
    out.choice = ChoiceOfficial{};
    return out;
  }
  bool any_present = std::ranges::any_of(
      root.entries(), [](const toml::TableEntry& e) { return !e.item.is_none(); });
  // An empty config with a key has no provider to carry it and is refused. An empty config without
  // a key passes on and ends as ChoiceUnspecified.
  if (!any_present && codex_bearer_token(settings, nullptr, doc)) {
    return fail(AppError::localized(
        "provider.codex.config.missing",
        "Codex 第三方供应商缺少 config.toml 配置，无法写入 bearer token",
        "Codex third-party provider is missing config.toml, cannot write bearer token"));
  }
  const toml::Table* providers = table_at(root, "model_providers");
  auto selected = toml_nonempty_string(root.get("model_provider"));
  const toml::Item* entry = selected && providers != nullptr ? providers->get(*selected) : nullptr;
  bool entry_is_table = entry != nullptr && entry->is_table_like();

  // The selected id serves only as the default display name: `acme` with an unnamed table gives a
  // custom table named "acme". The table is required, as Codex has no definition of its own for
  // such an id.
  if (selected && !in(kBuiltInIds, *selected)) {
    if (!entry_is_table) {
      const std::string& id = *selected;
      return fail(AppError::localized("provider.codex.config.no_custom_provider",
                                      "Codex 配置选择了 model_provider = \"" + id +
                                          "\"，但没有对应的 [model_providers." + id + "] 表",
                                      "The Codex config selects model_provider = \"" + id +
                                          "\" but has no [model_providers." + id + "] table"));
    }
    out.choice = TRY(complete_custom_table(standalone_table(*entry), *selected, settings, doc,
                                           allow_login_fallback));
    return out;
  }
  // A table under a reserved id cannot stay there, so its content becomes the custom table, with
  // `wire_api` forced to "responses" whatever it said before.
  if (selected && in(kReservedIds, *selected) && entry_is_table) {
    toml::Table table = standalone_table(*entry);
    set_plain(table, "wire_api", toml::Value::string("responses"));
    out.choice =
        TRY(complete_custom_table(std::move(table), "Custom", settings, doc, allow_login_fallback));
    return out;
  }
  // Left here are `ollama` and `lmstudio` without a table, and the Bedrock ids with or without
  // one. Only the Bedrock ids can carry an override table.
  if (selected && *selected != "openai") {
    ChoiceBuiltIn built_in{*selected, std::nullopt};
    if (entry_is_table && selected->starts_with("amazon-bedrock")) {
      built_in.override_table = standalone_table(*entry);
    }
    out.choice = std::move(built_in);
    return out;
  }
  // Reached with no selector, or with "openai" and no table. In both cases the URL is moved into a
  // custom table, where it can carry a credential.
  if (auto url = toml_nonempty_string(root.get("openai_base_url"))) {
    out.choice =
        TRY(complete_custom_table(url_table(*url), "Custom", settings, doc, allow_login_fallback));
    return out;
  }
  // Both outcomes are errors and differ only in the message: with a key, the config lacks an entry
  // to hold it; without one, Codex would use the login in auth.json.
  if (selected) {  // "openai" with neither a table nor a base URL
    if (codex_bearer_token(settings, nullptr, doc)) {
      return fail(AppError::localized(
          "provider.codex.config.no_custom_provider",
          "Codex 第三方配置必须包含自定义 model_providers 条目以承载 API 密钥（Codex 不识别顶层 "
          "experimental_bearer_token）",
          "A Codex third-party config must define a custom model_providers entry to carry the "
          "API key (Codex ignores a top-level experimental_bearer_token)"));
    }
    return fail(fallback_error());
  }
  // A top-level `base_url` is considered only when no provider is selected, because each selector
  // has led to a return above.
  if (auto url = toml_nonempty_string(root.get("base_url"))) {
    out.choice =
        TRY(complete_custom_table(url_table(*url), "Custom", settings, doc, allow_login_fallback));
    return out;
  }
  out.choice = ChoiceUnspecified{};
  return out;
}

// Renders the keys and, for a custom choice, its table under the fixed id `custom`, whatever id
// the provider's text used. Nested keys are not part of this text, and other choices contribute
// only their keys.
std::string codex_model_provider_section(const CodexLiveConfig& config) {
  toml::Document doc;
  for (const auto* list : {&config.model_keys, &config.extra_keys}) {
    for (const auto& [key, value] : *list) {
      set_plain(doc.root(), key, value);
    }
  }
  if (const auto* custom = std::get_if<ChoiceCustom>(&config.choice)) {
    set_plain(doc.root(), "model_provider", toml::Value::string("custom"));
    toml::Table providers;
    // Marks the parent as implied by its child, so the text gets a [model_providers.custom] header
    // without an empty [model_providers] one above it.
    providers.set_implicit(true);
    providers.insert("custom", toml::Item(custom->table));
    doc.root().insert("model_providers", toml::Item(std::move(providers)));
  }
  return doc.to_string();
}

// The table carries the placeholder instead of a key, which is what later lets is_proxy_managed
// recognise it.
toml::Table proxy_managed_provider_table(std::string_view name, std::string_view base_url,
                                         bool requires_login) {
  toml::Table t;
  set_plain(t, "name", toml::Value::string(std::string(name)));
  set_plain(t, "base_url", toml::Value::string(std::string(base_url)));
  set_plain(t, "wire_api", toml::Value::string("responses"));
  set_plain(t, "experimental_bearer_token", toml::Value::string(std::string(kProxyManaged)));
  if (requires_login) {
    set_plain(t, "requires_openai_auth", toml::Value::boolean(true));
  }
  return t;
}

toml::Table openai_login_provider_table(const std::optional<std::string>& base_url,
                                        bool websockets) {
  toml::Table t;
  set_plain(t, "name", toml::Value::string("OpenAI"));
  set_plain(t, "requires_openai_auth", toml::Value::boolean(true));
  set_plain(t, "supports_websockets", toml::Value::boolean(websockets));
  set_plain(t, "wire_api", toml::Value::string("responses"));
  if (base_url) {
    std::string url = *base_url;
    // Strips every trailing slash, so a URL ending in "/v1//" ends in "/v1"; one made only of
    // slashes becomes empty.
    while (url.ends_with('/')) {
      url.pop_back();
    }
    set_plain(t, "base_url", toml::Value::string(url));
  }
  return t;
}

// None means that `model_provider` is to be absent. codex_live_projection both writes the selector
// from this result and compares the selected profile with it, so the two cannot disagree.
std::optional<std::string> codex_target_provider_id(const CodexProviderTarget& target) {
  return std::visit(
      [](const auto& t) -> std::optional<std::string> {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, TargetOfficialAsCustom> ||
                      std::is_same_v<T, TargetCustom>) {
          return "custom";
        } else if constexpr (std::is_same_v<T, TargetBuiltIn>) {
          return t.id;
        } else if constexpr (std::is_same_v<T, TargetOfficialAtUrl>) {
          return t.as_custom ? std::optional<std::string>("custom") : std::nullopt;
        } else {
          return std::nullopt;
        }
      },
      target);
}

// The result points into `pairs` and is valid only while that vector is neither changed nor
// destroyed.
const KeyValue* find_model_catalog_entry(const std::vector<KeyValue>& pairs) {
  auto it = std::ranges::find_if(pairs,
                                 [](const KeyValue& p) { return p.first == "model_catalog_json"; });
  return it == pairs.end() ? nullptr : &*it;
}

// Only the last path component is compared, so the catalogue is recognised in whichever folder it
// lies. A user's file of the same name counts as the program's too.
bool is_program_catalog_file(const std::filesystem::path& path) {
  std::filesystem::path name = path.filename();
  std::string text = name.string();
  return !text.empty() && core::is_valid_utf8(text) && text == kCatalogFile;
}

bool config_references_program_catalog(std::string_view text) {
  auto doc = toml::parse(text);
  if (!doc) {
    return false;
  }
  const toml::Item* item = doc->root().get("model_catalog_json");
  const std::string* s =
      item != nullptr && item->as_value() != nullptr ? item->as_value()->as_string() : nullptr;
  return s != nullptr && is_program_catalog_file(*s);
}

// None means there is nothing to strip: the text does not parse, the key is missing or not a
// string, or it names the program's own catalogue. A caller must not read it as an empty config.
std::optional<std::string> strip_user_model_catalog(std::string_view text) {
  auto doc = toml::parse(text);
  if (!doc) {
    return std::nullopt;
  }
  const toml::Item* item = doc->root().get("model_catalog_json");
  const std::string* s =
      item != nullptr && item->as_value() != nullptr ? item->as_value()->as_string() : nullptr;
  if (s == nullptr || is_program_catalog_file(*s)) {
    return std::nullopt;
  }
  doc->root().remove("model_catalog_json");
  return doc->to_string();
}

bool is_proxy_managed(const toml::Item* item) {
  const toml::Table* t = item != nullptr ? item->as_table_like() : nullptr;
  if (t == nullptr) {
    return false;
  }
  const toml::Item* token = t->get("experimental_bearer_token");
  const std::string* s =
      token != nullptr && token->as_value() != nullptr ? token->as_value()->as_string() : nullptr;
  return s != nullptr && *s == kProxyManaged;
}

// Only a custom target can answer true here, and only when its token is non-empty and differs from
// the placeholder.
bool codex_projection_holds_secret(const CodexProjection& projection) {
  const auto* custom = std::get_if<TargetCustom>(&projection.target);
  if (custom == nullptr) {
    return false;
  }
  auto token = toml_nonempty_string(custom->table.get("experimental_bearer_token"));
  return token.has_value() && *token != kProxyManaged;
}

bool codex_config_text_holds_secret(std::string_view text) {
  auto doc = toml::parse(text);
  if (!doc) {
    return false;
  }
  // Applied to the top level and to each `model_providers` table, inline ones included, so a key
  // under an unselected provider is found as well.
  auto is_key = [](const toml::Table& t) {
    auto token = toml_nonempty_string(t.get("experimental_bearer_token"));
    return token.has_value() && *token != kProxyManaged;
  };
  if (is_key(doc->root())) {
    return true;
  }
  const toml::Table* providers = table_at(doc->root(), "model_providers");
  return providers != nullptr &&
         std::ranges::any_of(providers->entries(), [&](const toml::TableEntry& e) {
           const toml::Table* t = e.item.as_table_like();
           return t != nullptr && is_key(*t);
         });
}

// The mode alone is enough, because complete_custom_table sets BearerToken only after writing the
// token. A table that authenticates through `env_key` or a header gives false.
bool codex_live_config_holds_secret(const CodexLiveConfig& config) {
  const auto* custom = std::get_if<ChoiceCustom>(&config.choice);
  return custom != nullptr && custom->credential == CredentialMode::BearerToken;
}

namespace {

// The entry a target writes under `key`, placed as the container and the old entry demand.
void set_provider_entry(toml::Table& providers, bool container_inline, std::string_view key,
                        toml::Table table) {
  detach(table);
  const toml::Item* old = providers.get(key);
  // A standard table cannot sit inside an inline container, so the entry must be inline there. An
  // old entry that was itself an inline value keeps that form in a standard container too.
  if (container_inline || (old != nullptr && old->is_value())) {
    providers.insert(key, toml::Item(toml::Value::inline_table(std::move(table))));
    return;
  }
  // detach has cleared the layout, so the old table's decor, position and header text are put
  // back; otherwise the rewritten entry could lose its comments and its place in the file.
  if (old != nullptr && old->as_table() != nullptr) {
    const toml::Table& previous = *old->as_table();
    table.decor() = previous.decor();
    table.set_position(previous.position());
    table.header_text() = previous.header_text();
  }
  providers.insert(key, toml::Item(std::move(table)));
}

// The id and table to be written for a target. None covers the official login, an official URL
// without `as_custom`, a built-in provider without an override and the remaining targets;
// project_container treats these cases apart.
std::optional<std::pair<std::string, toml::Table>> first_entry(const CodexProviderTarget& target) {
  if (std::holds_alternative<TargetOfficialAsCustom>(target)) {
    return std::pair{std::string("custom"), openai_login_provider_table(std::nullopt, true)};
  }
  if (const auto* custom = std::get_if<TargetCustom>(&target)) {
    return std::pair{std::string("custom"), custom->table};
  }
  if (const auto* built_in = std::get_if<TargetBuiltIn>(&target);
      built_in != nullptr && built_in->override_table) {
    return std::pair{built_in->id, *built_in->override_table};
  }
  if (const auto* at_url = std::get_if<TargetOfficialAtUrl>(&target);
      at_url != nullptr && at_url->as_custom) {
    return std::pair{std::string("custom"), openai_login_provider_table(at_url->url, false)};
  }
  return std::nullopt;
}

// Both the id and the `base_url` must equal a recorded pair. Once the user changes the URL, the
// entry no longer counts as the program's and is left standing.
bool is_recorded(const CodexProjection& projection, std::string_view id, const toml::Item* item) {
  const toml::Table* t = item != nullptr ? item->as_table_like() : nullptr;
  auto url = t != nullptr ? toml_nonempty_string(t->get("base_url")) : std::nullopt;
  return url.has_value() && std::ranges::any_of(projection.recorded_entries, [&](const auto& p) {
           return p.first == id && p.second == *url;
         });
}

live::LiveResult<void> project_container(const CodexProjection& projection,
                                         std::string_view config_path, toml::Table& root,
                                         const std::set<std::string>& profile_ids) {
  toml::Item* item = root.get("model_providers");
  // With no container there is nothing to clean up. The targets for which first_entry is none
  // leave the file without one, as they would only have altered an existing `custom`.
  if (item == nullptr || item->is_none()) {
    if (auto entry = first_entry(projection.target)) {
      toml::Table providers;
      providers.set_implicit(true);
      detach(entry->second);
      providers.insert(entry->first, toml::Item(std::move(entry->second)));
      root.insert("model_providers", toml::Item(std::move(providers)));
    }
    return {};
  }
  toml::Table* providers = item->as_table_like();
  if (providers == nullptr) {
    return std::unexpected(live::LiveError::shape(std::string(config_path), {"model_providers"},
                                                  live::kExpectedTable));
  }
  bool container_inline = item->is_value();

  for (std::string_view id : kReservedIds) {
    const toml::Item* entry = providers->get(id);
    if (entry == nullptr || !entry->is_table_like()) {
      continue;
    }
    // Ownership is settled before the removal, because `entry` points into the container that the
    // next line changes.
    bool program_owned = is_recorded(projection, id, entry) || is_proxy_managed(entry);
    std::optional<toml::Item> taken = providers->remove(id);
    if (program_owned) {
      continue;
    }
    // A user's table under a reserved id is kept under a free name: `openai` becomes "tallowby",
    // and if `ollama` is there as well it becomes "tallowby-2". Entries already using these names
    // are not overwritten.
    std::string key = "tallowby";
    for (int n = 2; providers->contains(key); ++n) {
      key = "tallowby-" + std::to_string(n);
    }
    providers->insert(key, std::move(*taken));
  }

  // Names are gathered first and removed afterwards, since removing while looping over the entries
  // would disturb the iteration.
  std::vector<std::string> stale;
  for (const auto& entry : providers->entries()) {
    const std::string& key = entry.key.get();
    // An entry that a profile selects is spared even if the program wrote it, as the profile would
    // otherwise name a missing provider. `custom` is settled by the target below.
    if (key == "custom" || profile_ids.contains(key)) {
      continue;
    }
    if (key == "tallowby-official" || is_proxy_managed(&entry.item) ||
        is_recorded(projection, key, &entry.item)) {
      stale.push_back(key);
    }
  }
  for (const auto& key : stale) {
    providers->remove(key);
  }

  const CodexProviderTarget& target = projection.target;
  // These targets do not select `custom`, so it is not created for them. One that exists is
  // replaced by a placeholder table with the target's URL, which also takes a previous provider's
  // key out of the file.
  auto replace_existing_custom = [&](std::string_view url) {
    if (providers->contains("custom")) {
      set_provider_entry(*providers, container_inline, "custom",
                         proxy_managed_provider_table("custom", url, false));
    }
  };
  // These two targets must be tested before first_entry, which gives none for them and would send
  // them to the last branch, where `custom` only loses its token.
  if (const auto* login = std::get_if<TargetOfficialLogin>(&target)) {
    replace_existing_custom(login->router_url);
  } else if (const auto* at_url = std::get_if<TargetOfficialAtUrl>(&target);
             at_url != nullptr && !at_url->as_custom) {
    replace_existing_custom(at_url->url);
  } else if (auto entry = first_entry(target)) {
    set_provider_entry(*providers, container_inline, entry->first, std::move(entry->second));
  } else if (toml::Item* custom = providers->get("custom")) {
    // The target writes no entry, so an existing `custom` table stays but gives up its bearer
    // token.
    if (toml::Table* t = custom->as_table_like()) {
      t->remove("experimental_bearer_token");
    }
  }
  // The clean-up may have taken the last entry, and an empty container would remain as a bare
  // header.
  if (providers->empty()) {
    root.remove("model_providers");
  }
  return {};
}

}  // namespace

live::LiveResult<void> codex_live_projection(const CodexProjection& projection,
                                             std::string_view config_path, toml::Document& doc) {
  // The document is edited in place, and the errors of steps 6, 8 and 10 come after earlier steps
  // have changed it, so after a failure `doc` is not the original text.
  toml::Table& root = doc.root();
  auto id = codex_target_provider_id(projection.target);
  const auto* at_url = std::get_if<TargetOfficialAtUrl>(&projection.target);
  bool sets_base_url = at_url != nullptr && !at_url->as_custom;

  // Keys that step 7 will set again. Step 1 leaves them in place so that set_keep_decor still
  // finds the old value and its decor.
  std::set<std::string> written;
  for (const auto* list : {&projection.model_keys, &projection.extra_keys}) {
    for (const auto& [key, _] : *list) {
      written.insert(key);
    }
  }
  std::set<std::string> selectors;
  if (id) {
    selectors.insert("model_provider");
  }
  if (sets_base_url) {
    selectors.insert("openai_base_url");
  }

  // 1. stale managed keys
  for (std::string_view key : kCodexManagedTopLevelKeys) {
    std::string k(key);
    // The catalogue reference is also spared when the program's catalogue is in use, because step
    // 9 rewrites it.
    if (written.contains(k) || selectors.contains(k) ||
        (key == "model_catalog_json" && projection.program_catalog)) {
      continue;
    }
    root.remove(key);
  }
  // 2. stale nested keys
  for (const live::KeyPath& path : codex_nested_model_keys()) {
    bool kept = std::ranges::any_of(projection.nested_keys,
                                    [&](const PathValue& p) { return p.first == path; });
    if (kept) {
      continue;
    }
    // Walks to the parent table only. A missing or non-table parent ends the walk with null, and
    // there is then nothing to remove.
    toml::Table* t = &root;
    for (std::size_t i = 0; t != nullptr && i + 1 < path.size(); ++i) {
      toml::Item* step = t->get(path[i]);
      t = step != nullptr ? step->as_table_like() : nullptr;
    }
    if (t != nullptr) {
      t->remove(path.back());
    }
  }
  // 3. the previous provider's own fields, while the user left them as written
  for (const auto& [key, value] : projection.previous_own_fields) {
    // Keys about to be rewritten need no removal, and managed keys were already dealt with in step
    // 1.
    if (written.contains(key) || in(kCodexManagedTopLevelKeys, key)) {
      continue;
    }
    // Removed only while the value still equals what the previous provider wrote. If that provider
    // set 5 and the file now says 8, the 8 is the user's and stays.
    const toml::Item* item = root.get(key);
    if (item != nullptr && item->as_value() != nullptr &&
        live::toml_values_equal(*item->as_value(), value)) {
      root.remove(key);
    }
  }
  // 4. the selector
  if (id) {
    set_keep_decor(root, "model_provider", toml::Value::string(*id));
  } else {
    root.remove("model_provider");
  }
  if (sets_base_url) {
    set_keep_decor(root, "openai_base_url", toml::Value::string(at_url->url));
  }
  // 5. providers the profiles select
  std::set<std::string> profile_ids;
  // Every profile is read, not just the selected one, and before step 6, which needs these ids to
  // decide what it may delete.
  if (const toml::Table* profiles = table_at(root, "profiles")) {
    for (const auto& entry : profiles->entries()) {
      if (const toml::Table* p = entry.item.as_table_like()) {
        if (auto pid = toml_nonempty_string(p->get("model_provider"))) {
          profile_ids.insert(*pid);
        }
      }
    }
  }
  // 6. the model_providers container
  if (auto r = project_container(projection, config_path, root, profile_ids); !r) {
    return r;
  }
  // 7. keys
  for (const auto* list : {&projection.model_keys, &projection.extra_keys}) {
    for (const auto& [key, value] : *list) {
      set_keep_decor(root, key, value);
    }
  }
  // 8. nested keys
  for (const auto& [path, value] : projection.nested_keys) {
    toml::Table* t = &root;
    live::KeyPath walked;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      walked.push_back(path[i]);
      // Missing parents are created as standard tables. A parent that exists with another type is
      // not overwritten but reported, with `walked` naming the path up to it.
      if (!t->contains(path[i])) {
        t->insert(path[i], toml::Item(toml::Table()));
      }
      toml::Table* next = t->get(path[i])->as_table_like();
      if (next == nullptr) {
        return std::unexpected(
            live::LiveError::shape(std::string(config_path), walked, live::kExpectedTable));
      }
      t = next;
    }
    set_keep_decor(*t, path.back(), value);
  }
  // 9. the program catalogue's reference
  if (find_model_catalog_entry(projection.model_keys) == nullptr && projection.program_catalog) {
    std::filesystem::path dir = std::filesystem::path(std::string(config_path)).parent_path();
    // A bare file name has an empty parent path, which is passed on as no folder.
    std::optional<std::filesystem::path> folder =
        dir.empty() ? std::nullopt : std::optional<std::filesystem::path>(dir);
    set_keep_decor(root, "model_catalog_json",
                   toml::Value::string(codex_model_catalog_reference(folder, doc)));
  }
  // 10. a selected profile must not override the provider
  if (auto profile = toml_nonempty_string(root.get("profile"))) {
    const toml::Table* profiles = table_at(root, "profiles");
    const toml::Table* selected = profiles != nullptr ? table_at(*profiles, *profile) : nullptr;
    if (selected != nullptr) {
      // Without a selector Codex uses "openai", so that is the id to compare with. A profile
      // naming `ollama` is refused when the target is `custom`, while one naming `openai` passes
      // for the official login.
      if (auto pid = toml_nonempty_string(selected->get("model_provider"));
          pid && *pid != id.value_or("openai")) {
        return std::unexpected(live::LiveError::route(*profile, "model_provider"));
      }
      // Any non-empty value is refused, even one equal to the top-level setting, because it would
      // take the profile's requests off the route just written.
      for (std::string_view key : {"openai_base_url", "experimental_bearer_token"}) {
        if (toml_nonempty_string(selected->get(key))) {
          return std::unexpected(live::LiveError::route(*profile, std::string(key)));
        }
      }
    }
  }
  return {};
}

}  // namespace tallowby::tools::codex
