/*
 * Turns an import link into the auth object and config.toml text of a Codex provider.
 * build_codex_settings decodes the link's embedded config. If that yields Codex TOML,
 * parse_codex_link_config filters it into a CodexLinkConfig and render_codex_link_config writes a
 * fresh document from it; otherwise a short fixed config is written directly. The filter works
 * from the key tables at the top, so a setting listed in none of them is left out of the result.
 */
#include "services/deeplink/codex_link.hpp"

#include <fmt/format.h>

#include <array>

#include "core/unicode.hpp"
#include "core/url_text.hpp"
#include "services/deeplink/formats.hpp"

namespace tallowby::services::deeplink {

namespace {

// Any of these in the active provider table fails the whole import, whereas an unlisted key is
// just dropped. Other provider tables are not checked, since nothing is taken from them.
constexpr std::array<std::string_view, 4> kRefusedProviderKeys{"auth", "aws", "gateway_oauth",
                                                               "env_http_headers"};
// The provider keys that may be carried over. env_key is not among them, so it leaves only a mark
// in uses_env_key. The order here becomes the order of the copied table.
constexpr std::array<std::string_view, 15> kProviderKeys{
    "name",
    "base_url",
    "wire_api",
    "requires_openai_auth",
    "experimental_bearer_token",
    "model_catalog_url",
    "capabilities",
    "query_params",
    "http_headers",
    "request_max_retries",
    "stream_max_retries",
    "stream_idle_timeout_ms",
    "websocket_connect_timeout_ms",
    "supports_websockets",
    "supports_standalone_web_search"};
constexpr std::array<std::string_view, 9> kRootKeys{"model",
                                                    "review_model",
                                                    "model_reasoning_effort",
                                                    "plan_mode_reasoning_effort",
                                                    "web_search",
                                                    "model_context_window",
                                                    "model_auto_compact_token_limit",
                                                    "model_supports_reasoning_summaries",
                                                    "model_verbosity"};
constexpr std::array<std::array<std::string_view, 2>, 4> kNestedPaths{{
    {"agents", "default_subagent_model"},
    {"agents", "default_subagent_reasoning_effort"},
    {"memories", "extract_model"},
    {"memories", "consolidation_model"},
}};

toml::Item text_item(std::string_view v) { return toml::Item(toml::Value::string(std::string(v))); }

// Gives the trimmed text of a string value. A missing item, a table, a non-string value and a
// blank string all give nullopt, so callers treat them alike.
std::optional<std::string> non_blank_text(const toml::Item* item) {
  if (item == nullptr || item->as_value() == nullptr) {
    return std::nullopt;
  }
  const std::string* s = item->as_value()->as_string();
  if (s == nullptr) {
    return std::nullopt;
  }
  const std::string_view t = core::trim_white_space(*s);
  if (t.empty()) {
    return std::nullopt;
  }
  return std::string(t);
}

// The display name: control characters removed, then trimmed; "custom" when nothing is left.
std::string codex_display_name(const std::optional<std::string>& name) {
  const std::string_view raw = name ? std::string_view(*name) : std::string_view("custom");
  std::string kept;
  for (std::size_t i = 0; i < raw.size();) {
    const core::Utf8Char c = core::decode_utf8(raw, i);
    // Covers the C0 controls, DEL and the C1 range. They vanish without a space in their place, so
    // "My", a tab and "Relay" become "MyRelay". Bytes that do not decode are kept.
    const bool control = c.code_point < 0x20 || (c.code_point >= 0x7f && c.code_point <= 0x9f);
    if (!control || !c.valid) {
      kept.append(raw.substr(i, c.len));
    }
    i += c.len;
  }
  const std::string_view t = core::trim_white_space(kept);
  return t.empty() ? std::string("custom") : std::string(t);
}

}  // namespace

// Finds the active provider, checks it for refused keys, then copies the listed settings. Without
// a usable provider it still succeeds: provider_table stays unset and the model settings are
// filled in.
Result<CodexLinkConfig> parse_codex_link_config(std::string_view text) {
  auto doc = toml::parse(text);
  if (!doc) {
    return fail(
        AppError::invalid_input(fmt::format("Invalid Codex config.toml: {}", doc.error().display())));
  }
  const toml::Table& root = doc->root();
  const toml::Table* provider = nullptr;
  if (const toml::Item* providers_item = root.get("model_providers")) {
    if (const toml::Table* providers = providers_item->as_table_like()) {
      // A model_provider name decides alone: if it matches no table, provider stays null even when
      // one other table exists. Without a name, a lone entry is taken, but with two or more none
      // is.
      if (auto name = non_blank_text(root.get("model_provider"))) {
        const toml::Item* member = providers->get(*name);
        provider = member != nullptr ? member->as_table_like() : nullptr;
      } else if (providers->size() == 1) {
        provider = providers->entries().front().item.as_table_like();
      }
    }
  }
  CodexLinkConfig out;
  if (provider != nullptr) {
    for (std::string_view key : kRefusedProviderKeys) {
      if (provider->contains(key)) {
        return fail(AppError::invalid_input(fmt::format(
            "The Codex config uses '{}', which makes Codex run a command or read credentials from "
            "this computer; it cannot be imported from a link. Add the provider manually instead.",
            key)));
      }
    }
    // Read from the source table, because neither key survives the copy below.
    out.uses_env_key = provider->contains("env_key") || provider->contains("env_key_instructions");
    toml::Table copy;
    for (std::string_view key : kProviderKeys) {
      if (const toml::Item* item = provider->get(key)) {
        copy.insert(key, toml::undecorated_copy(*item));
      }
    }
    out.provider_table = std::move(copy);
  }
  for (std::string_view key : kRootKeys) {
    // Only plain values pass; a table placed under one of these names is skipped.
    if (const toml::Item* item = root.get(key); item != nullptr && item->is_value()) {
      out.root_settings.emplace_back(std::string(key), toml::undecorated_copy(*item));
    }
  }
  for (const auto& path : kNestedPaths) {
    const toml::Item* parent = root.get(path[0]);
    const toml::Table* table = parent != nullptr ? parent->as_table_like() : nullptr;
    const toml::Item* item = table != nullptr ? table->get(path[1]) : nullptr;
    if (item != nullptr && item->is_value()) {
      out.nested_settings.emplace_back(
          std::vector<std::string>{std::string(path[0]), std::string(path[1])},
          toml::undecorated_copy(*item));
    }
  }
  return out;
}

std::optional<std::string> codex_link_model(const CodexLinkConfig& config) {
  for (const auto& [key, item] : config.root_settings) {
    if (key == "model") {
      return non_blank_text(&item);
    }
  }
  return std::nullopt;
}

std::optional<std::string> codex_link_base_url(const CodexLinkConfig& config) {
  if (!config.provider_table) {
    return std::nullopt;
  }
  return non_blank_text(config.provider_table->get("base_url"));
}

// Writes root values first, then the nested tables, then the provider. The caller's endpoint and
// model replace the linked ones, while a linked name, wire_api or requires_openai_auth wins over
// the default.
Result<std::string> render_codex_link_config(const CodexLinkConfig& config, std::string_view name,
                                             std::string_view endpoint, std::string_view model,
                                             std::string_view api_key) {
  toml::Document doc;
  toml::Table& root = doc.root();
  root.insert("model_provider", text_item("custom"));
  root.insert("model", text_item(model));
  for (const auto& [key, item] : config.root_settings) {
    if (key != "model") {
      root.insert(key, item);
    }
  }
  for (const auto& [path, item] : config.nested_settings) {
    toml::Item* parent = root.get(path[0]);
    // Paths can share a parent: with both agents keys present, the first creates the table and the
    // second finds it and joins it.
    if (parent == nullptr || !parent->is_table_like()) {
      parent = &root.insert(path[0], toml::Item(toml::Table()));
    }
    parent->as_table_like()->insert(path[1], item);
  }
  // linked is a reference, so empty must live as long as it does.
  const toml::Table empty;
  const toml::Table& linked = config.provider_table ? *config.provider_table : empty;
  toml::Table provider;
  const auto own_name = non_blank_text(linked.get("name"));
  provider.insert("name", text_item(own_name ? std::string_view(*own_name) : name));
  provider.insert("base_url", text_item(endpoint));
  const toml::Item* wire = linked.get("wire_api");
  provider.insert("wire_api", wire != nullptr ? *wire : text_item("responses"));
  const toml::Item* auth = linked.get("requires_openai_auth");
  provider.insert("requires_openai_auth",
                  auth != nullptr ? *auth : toml::Item(toml::Value::boolean(true)));
  // Adds the rest of the linked table. Keys already set above are skipped, which keeps the linked
  // base_url from replacing the endpoint.
  for (const auto& entry : linked.entries()) {
    const std::string& key = entry.key.get();
    if (provider.contains(key)) {
      continue;
    }
    // A linked token is swapped for the caller's key, and only where the config had that field;
    // otherwise the key is not written into this document.
    provider.insert(key, key == "experimental_bearer_token" ? text_item(api_key) : entry.item);
  }
  // Done after the merge, once the linked catalog URL is in place. An origin is scheme, host and
  // port, so another path passes but another port fails, as does a URL that yields no origin.
  if (auto catalog = non_blank_text(provider.get("model_catalog_url"))) {
    auto catalog_url = core::parse_web_url(*catalog);
    auto endpoint_url = core::parse_web_url(endpoint);
    const auto a = catalog_url ? catalog_url->origin() : std::nullopt;
    const auto b = endpoint_url ? endpoint_url->origin() : std::nullopt;
    if (!a || !b || *a != *b) {
      // non_blank_text succeeded on this item, so it is a string value and neither pointer below
      // can be null.
      const toml::Value* written = provider.get("model_catalog_url")->as_value();
      return fail(AppError::invalid_input(fmt::format(
          "'model_catalog_url' must be on the same origin as the endpoint '{}', got '{}'",
          endpoint, *written->as_string())));
    }
  }
  toml::Table providers;
  providers.set_implicit(true);
  providers.insert("custom", toml::Item(std::move(provider)));
  root.insert("model_providers", toml::Item(std::move(providers)));
  return doc.to_string();
}

Result<json::Value> build_codex_settings(const DeepLinkImportRequest& request) {
  const std::string name = codex_display_name(request.name);
  const std::string model = request.model.value_or("gpt-5-codex");
  std::string endpoint = primary_link_endpoint(request);
  // Drops every trailing slash, so an endpoint ending in "/v1//" is written ending in "/v1".
  while (endpoint.ends_with('/')) {
    endpoint.pop_back();
  }
  const auto cfg = TRY(decode_link_config(request));
  std::optional<std::string> text;
  if (cfg) {
    text = TRY(codex_config_text_from_link(*cfg));
  }
  std::string config;
  if (text) {
    const CodexLinkConfig parsed = TRY(parse_codex_link_config(*text));
    config = TRY(render_codex_link_config(parsed, name, endpoint, model,
                                          request.api_key.value_or("")));
  } else {
    using toml::basic_string_repr;
    // Link values go through basic_string_repr, so a quote or line break in a name stays inside
    // its string and cannot start a new key. Unlike the rendered form, this one sets a reasoning
    // effort of its own.
    config = "model_provider = \"custom\"\n";
    config += "model = " + basic_string_repr(model) + "\n";
    config += "model_reasoning_effort = \"high\"\n\n";
    config += "[model_providers.custom]\n";
    config += "name = " + basic_string_repr(name) + "\n";
    config += "base_url = " + basic_string_repr(endpoint) + "\n";
    config += "wire_api = \"responses\"\n";
    config += "requires_openai_auth = true\n";
  }
  json::Value auth = json::Value::object();
  auth["OPENAI_API_KEY"] = request.api_key ? json::Value(*request.api_key) : json::Value(nullptr);
  json::Value out = json::Value::object();
  out["auth"] = std::move(auth);
  out["config"] = std::move(config);
  return out;
}

}  // namespace tallowby::services::deeplink
