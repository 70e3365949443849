#include "proxy/forwarder/codex_wire.hpp"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>

#include "core/toml_doc.hpp"
#include "core/unicode.hpp"
#include "live/predicates.hpp"
#include "mode/codex_readers.hpp"
#include "models/provider_auth.hpp"
#include "models/list_filters.hpp"
#include "proxy/converters/claude_reasoning.hpp"
#include "tools/codex/files.hpp"
#include "tools/codex/projection.hpp"
#include "tools/codex/terminal.hpp"
#include "tools/grok/config.hpp"

namespace tallowby::proxy::forwarder {
namespace {

// Model families that come without hosted web search, matched as prefixes.
constexpr std::array<std::string_view, 6> kHostedSearchLessModels = {
    "mimo", "longcat", "minimax", "qwen3-coder", "glm", "gemini"};

const json::Value* member(const json::Value& obj, std::string_view key) {
  return obj.is_object() ? json::find_member(obj, key) : nullptr;
}

std::optional<std::string> nonblank_trimmed(const std::string* s) {
  if (s == nullptr) {
    return std::nullopt;
  }
  std::string_view t = core::trim_white_space(*s);
  if (t.empty()) {
    return std::nullopt;
  }
  return std::string(t);
}

const std::string* settings_config_text(const models::Provider& p) {
  return p.settings_config.is_object() ? json::find_string(p.settings_config, "config") : nullptr;
}

// The provider's declared format text: meta `apiFormat`, else `api_format` / `apiFormat` of the
// settings, else the `wire_api` of its `config` TOML.
std::optional<std::string> declared_format(const models::Provider& p) {
  if (p.meta && p.meta->api_format) {
    return p.meta->api_format;
  }
  if (p.settings_config.is_object()) {
    for (std::string_view key : {"api_format", "apiFormat"}) {
      if (const std::string* s = json::find_string(p.settings_config, key)) {
        return *s;
      }
    }
  }
  if (const std::string* text = settings_config_text(p)) {
    return codex_config_wire_api(*text);
  }
  return std::nullopt;
}

bool host_matches(std::string_view host, std::string_view entry) {
  std::string e = core::ascii_lower(entry);
  while (!e.empty() && e.front() == '.') {
    e.erase(0, 1);
  }
  while (!e.empty() && e.back() == '.') {
    e.pop_back();
  }
  if (e.empty()) {
    return false;
  }
  return host == e ||
         (host.size() > e.size() && host.ends_with(e) && host[host.size() - e.size() - 1] == '.');
}

bool erase_member(json::Value& obj, std::string_view key) {
  return obj.is_object() && obj.erase(std::string(key)) > 0;
}

bool codex_wire_is_copilot_provider(const models::Provider& p) {
  return models::provider_auth_kind_with_copilot_url(p) == models::ProviderAuthKind::GithubCopilot;
}

}  // namespace

bool url_host_in(std::string_view url, const std::vector<std::string>& hosts) {
  const std::string host = mode::url_host(url);
  if (host.empty()) {
    return false;
  }
  return std::ranges::any_of(hosts, [&](const std::string& h) { return host_matches(host, h); });
}

std::optional<std::string> codex_configured_model(const models::Provider& provider) {
  const json::Value& s = provider.settings_config;
  if (!s.is_object()) {
    return std::nullopt;
  }
  if (auto m = nonblank_trimmed(json::find_string(s, "model"))) {
    return m;
  }
  const std::string* text = json::find_string(s, "config");
  if (text == nullptr) {
    return std::nullopt;
  }
  if (auto entry = tools::grok::read_grok_model_entry(*text)) {
    return nonblank_trimmed(&entry->model);
  }
  return tools::codex::read_codex_config_model(*text);
}

std::optional<std::string> apply_configured_model(const models::Provider& provider,
                                                  json::Value& body) {
  std::vector<std::string> catalogue;
  if (const json::Value* cat = member(provider.settings_config, "modelCatalog")) {
    if (const json::Value* models = member(*cat, "models"); models && models->is_array()) {
      for (const json::Value& entry : *models) {
        if (const json::Value* m = member(entry, "model"); m && m->is_string()) {
          if (auto t = nonblank_trimmed(m->get_ptr<const std::string*>())) {
            catalogue.push_back(std::move(*t));
          }
        }
      }
    }
  }
  if (const std::string* requested =
          body.is_object() ? json::find_string(body, "model") : nullptr) {
    std::string_view t = core::trim_white_space(*requested);
    if (!t.empty() && std::ranges::find(catalogue, t) != catalogue.end()) {
      return std::string(t);
    }
  }
  auto configured = codex_configured_model(provider);
  if (!configured) {
    return std::nullopt;
  }
  if (body.is_object()) {
    body["model"] = *configured;
  }
  return configured;
}

std::optional<std::string> apply_configured_model_for_chat(const models::Provider& provider,
                                                           json::Value& body) {
  if (!codex_uses_chat_wire(provider)) {
    return std::nullopt;
  }
  return apply_configured_model(provider, body);
}

bool codex_uses_chat_wire(const models::Provider& provider) {
  if (auto format = declared_format(provider)) {
    return live::is_chat_completions_format(*format);
  }
  const json::Value& s = provider.settings_config;
  for (std::string_view key : {"base_url", "baseURL"}) {
    if (const std::string* url = s.is_object() ? json::find_string(s, key) : nullptr) {
      return url_is_chat_completions(*url);
    }
  }
  if (const std::string* text = settings_config_text(provider)) {
    if (auto url = mode::codex_provider_base_url(*text)) {
      return url_is_chat_completions(*url);
    }
  }
  return false;
}

std::optional<std::string> codex_config_wire_api(std::string_view config_text) {
  auto doc = toml::parse(config_text);
  if (!doc) {
    return std::nullopt;
  }
  return mode::codex_active_provider_value(doc->root(), "wire_api");
}

bool url_is_chat_completions(std::string_view url) {
  while (!url.empty() && url.back() == '/') {
    url.remove_suffix(1);
  }
  const std::string lowered = core::ascii_lower(url);
  return lowered.size() > 16 && lowered.ends_with("/chat/completions");
}

bool is_responses_endpoint(std::string_view endpoint) {
  std::string_view path = endpoint.substr(0, endpoint.find('?'));
  return path == "/responses" || path == "/v1/responses" || path == "/responses/compact" ||
         path == "/v1/responses/compact";
}

bool is_third_party_codex_upstream(models::AppType app, const models::Provider& provider,
                                   bool codex_to_chat, bool codex_to_anthropic) {
  return app == models::AppType::Codex && !codex_to_chat && !codex_to_anthropic &&
         !mode::uses_codex_official_auth(provider) &&
         models::provider_auth_kind(provider) != models::ProviderAuthKind::CodexOauth;
}

bool strip_openai_only_fields(json::Value& body) {
  if (!body.is_object()) {
    return false;
  }
  bool changed = false;
  if (auto inc = body.find("include"); inc != body.end() && inc->is_array()) {
    const std::size_t before = inc->size();
    models::drop_encrypted_content_include(inc->get_ref<json::Value::array_t&>());
    if (inc->size() != before) {
      changed = true;
      if (inc->empty()) {
        body.erase("include");
      }
    }
  }
  if (auto so = body.find("stream_options"); so != body.end() && so->is_object()) {
    if (so->erase("reasoning_summary_delivery") > 0) {
      changed = true;
      if (so->empty()) {
        body.erase("stream_options");
      }
    }
  }
  changed |= erase_member(body, "access_programs");
  if (auto input = body.find("input"); input != body.end() && input->is_array()) {
    json::Value kept = json::Value::array();
    for (json::Value& item : *input) {
      const std::string* type = item.is_object() ? json::find_string(item, "type") : nullptr;
      if (type != nullptr && *type == "configuration_update") {
        changed = true;
        continue;
      }
      kept.push_back(std::move(item));
    }
    *input = std::move(kept);
    static constexpr std::array<std::string_view, 7> kEncryptedTypes = {
        "message",          "local_shell_call", "function_call",        "tool_search_call",
        "custom_tool_call", "web_search_call",  "image_generation_call"};
    for (json::Value& item : *input) {
      if (!item.is_object()) {
        continue;
      }
      changed |= erase_member(item, "internal_chat_message_metadata_passthrough");
      const std::string* type = json::find_string(item, "type");
      if (type == nullptr) {
        continue;
      }
      if (std::ranges::find(kEncryptedTypes, *type) != kEncryptedTypes.end()) {
        changed |= erase_member(item, "encrypted_content");
      }
      if (*type == "function_call") {
        changed |= erase_member(item, "encrypted_function_args");
      }
    }
  }
  return changed;
}

bool model_is_without_hosted_search(std::string_view model) {
  std::string lowered = core::ascii_lower(core::trim_white_space(model));
  std::string_view last = lowered;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) {
    last.remove_prefix(slash + 1);
  }
  return std::ranges::any_of(kHostedSearchLessModels,
                             [&](std::string_view p) { return last.starts_with(p); });
}

bool stacked_model_lacks_web_search(const models::Provider& provider,
                                    std::optional<std::string_view> request_model,
                                    const core::CodexUpstreamHosts& hosts) {
  if (codex_wire_is_copilot_provider(provider)) {
    return true;
  }
  std::string text;
  if (auto live = tools::codex::codex_live_config_for_provider(provider)) {
    text = tools::codex::codex_model_provider_section(*live);
  } else if (const std::string* own = settings_config_text(provider)) {
    text = *own;
  }
  if (auto doc = toml::parse(text)) {
    const toml::Item* item = doc->root().get("web_search");
    const toml::Value* v = item == nullptr ? nullptr : item->as_value();
    const std::string* s = v == nullptr ? nullptr : v->as_string();
    if (s != nullptr && *s == "disabled") {
      return true;
    }
    if (auto url = mode::codex_active_provider_value(doc->root(), "base_url");
        url && url_host_in(*url, hosts.without_hosted_search)) {
      return true;
    }
  }
  if (auto model = tools::codex::read_codex_config_model(text);
      model && model_is_without_hosted_search(*model)) {
    return true;
  }
  return request_model && model_is_without_hosted_search(*request_model);
}

bool drop_hosted_web_search(json::Value& body) {
  if (!body.is_object()) {
    return false;
  }
  bool changed = false;
  bool tools_removed = false;
  if (auto tools = body.find("tools"); tools != body.end() && tools->is_array()) {
    json::Value kept = json::Value::array();
    for (json::Value& t : *tools) {
      const std::string* type = t.is_object() ? json::find_string(t, "type") : nullptr;
      if (type == nullptr || *type != "web_search") {
        kept.push_back(std::move(t));
      }
    }
    const bool shorter = kept.size() != tools->size();
    *tools = std::move(kept);
    if (shorter) {
      changed = true;
      if (tools->empty()) {
        body.erase("tools");
        tools_removed = true;
      }
    }
  }
  if (auto choice = body.find("tool_choice"); choice != body.end()) {
    const std::string* type = choice->is_object() ? json::find_string(*choice, "type") : nullptr;
    if (tools_removed || (type != nullptr && *type == "web_search")) {
      body.erase("tool_choice");
      changed = true;
    }
  }
  return changed;
}

std::optional<std::string> codex_settings_base_url(const models::Provider& provider) {
  const json::Value& s = provider.settings_config;
  if (s.is_object()) {
    for (std::string_view key : {"base_url", "baseURL"}) {
      if (const std::string* url = json::find_string(s, key)) {
        return *url;
      }
    }
  }
  if (const std::string* text = settings_config_text(provider)) {
    return mode::codex_provider_base_url(*text);
  }
  return std::nullopt;
}

bool apply_prompt_cache_key(const models::Provider& provider, json::Value& body,
                            std::optional<std::string_view> first,
                            std::optional<std::string_view> second,
                            const core::CodexUpstreamHosts& hosts) {
  const std::string mode = provider.meta && provider.meta->prompt_cache_routing
                               ? *provider.meta->prompt_cache_routing
                               : std::string("auto");
  if (mode == "disabled" || !body.is_object()) {
    return false;
  }
  if (mode != "enabled") {
    auto base = codex_settings_base_url(provider);
    if (!base) {
      return false;
    }
    auto url = boost::urls::parse_uri(*base);
    if (!url) {
      return false;
    }
    const std::string host = core::ascii_lower(url->host());
    std::string_view path = url->path();
    while (!path.empty() && path.back() == '/') {
      path.remove_suffix(1);
    }
    const bool openai = host == core::ascii_lower(hosts.openai_api);
    const bool kimi_coding = host == core::ascii_lower(hosts.kimi_api) &&
                             (path == "/coding" || path.starts_with("/coding/"));
    if (!openai && !kimi_coding) {
      return false;
    }
  }
  std::optional<std::string_view> key;
  for (auto candidate : {first, second}) {
    if (candidate && !core::trim_white_space(*candidate).empty()) {
      key = core::trim_white_space(*candidate);
      break;
    }
  }
  if (!key) {
    return false;
  }
  body["prompt_cache_key"] = std::string(*key);
  return true;
}

std::optional<ResolvedCodexChatReasoning> resolve_codex_chat_reasoning(
    const models::Provider& provider, const json::Value& body) {
  ResolvedCodexChatReasoning out;
  if (provider.meta && provider.meta->codex_chat_reasoning) {
    out.config = *provider.meta->codex_chat_reasoning;
  } else {
    // The vendor's defaults, known by the card's name, its base URL and the model.
    const std::string* request_model =
        body.is_object() ? json::find_string(body, "model") : nullptr;
    std::optional<std::string> model = request_model != nullptr
                                           ? std::optional<std::string>(*request_model)
                                           : codex_configured_model(provider);
    auto preset = converters::vendor_reasoning_profile(
        provider.name, codex_settings_base_url(provider).value_or(""), model.value_or(""));
    if (!preset) {
      return std::nullopt;
    }
    out.config = std::move(*preset);
  }
  if (provider.meta && provider.meta->codex_chat_reasoning &&
      out.config.supports_effort == std::optional<bool>(true)) {
    if (!out.config.supports_thinking) {
      out.config.supports_thinking = true;
    }
    const std::string param = out.config.effort_param
                                  ? std::string(core::trim_white_space(*out.config.effort_param))
                                  : "";
    if (param.empty() || core::ascii_iequals(param, "none")) {
      out.config.effort_param = "reasoning_effort";
    }
  }
  if (out.config.effort_value_mode == std::optional<std::string>("zen")) {
    const std::string* model = body.is_object() ? json::find_string(body, "model") : nullptr;
    if (model != nullptr && core::trim_white_space(*model).empty()) {
      model = nullptr;
    }
    const json::Value* cat = member(provider.settings_config, "modelCatalog");
    const json::Value* models = cat ? member(*cat, "models") : nullptr;
    if (model != nullptr && models != nullptr && models->is_array()) {
      std::string_view wanted = core::trim_white_space(*model);
      for (const json::Value& entry : *models) {
        const std::string* m = entry.is_object() ? json::find_string(entry, "model") : nullptr;
        if (m == nullptr || !core::ascii_iequals(*m, wanted)) {
          continue;
        }
        const json::Value* levels = member(entry, "reasoningLevels");
        if (levels == nullptr) {
          levels = member(entry, "reasoning_levels");
        }
        if (levels != nullptr && levels->is_array()) {
          std::vector<std::string> names;
          for (const json::Value& l : *levels) {
            if (l.is_string()) {
              names.push_back(l.get<std::string>());
            }
          }
          if (!names.empty()) {
            out.allowed_efforts = std::move(names);
          }
        }
        break;
      }
    }
  }
  return out;
}

}  // namespace tallowby::proxy::forwarder
