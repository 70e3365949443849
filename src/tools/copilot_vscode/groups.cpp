#include "tools/copilot_vscode/groups.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "core/unicode.hpp"
#include "tools/copilot/providers_document.hpp"

namespace tallowby::tools::copilot_vscode {

namespace {

constexpr std::string_view kSyncKey = "copilot.vscode.sync";

const json::Value* member(const json::Value& object, std::string_view key) {
  return json::find_member(object, key);
}

std::string text_or_empty(const json::Value& object, std::string_view key) {
  const std::string* text = json::find_string(object, key);
  return text != nullptr ? *text : std::string();
}

std::optional<bool> flag(const json::Value* object, std::string_view key) {
  const json::Value* value = object != nullptr ? member(*object, key) : nullptr;
  if (value == nullptr || !value->is_boolean()) {
    return std::nullopt;
  }
  return value->get<bool>();
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The endpoint for the API type, or none when the base is not an http(s) URL with a host.
std::optional<std::string> endpoint_url(const std::string& base, std::string_view type,
                                        std::string_view api_type) {
  auto url = copilot::split_http_url(base);
  if (!url) {
    return std::nullopt;
  }
  std::string path = std::move(url->path);
  while (!path.empty() && path.back() == '/') {
    path.pop_back();
  }
  const std::string_view suffix = api_type == "messages"    ? "/messages"
                                  : api_type == "responses" ? "/responses"
                                                            : "/chat/completions";
  if (!ends_with(path, suffix)) {
    if (type == "azure" && ends_with(path, "/openai")) {
      path += "/v1";
    } else if (type == "azure" && !ends_with(path, "/openai/v1")) {
      path += "/openai/v1";
    } else if (type != "azure" && api_type == "messages" && !ends_with(path, "/v1")) {
      path += "/v1";
    }
    path += suffix;
  }
  return url->origin + path + url->rest;
}

// A positive whole token count, from the first of the two places that is present.
std::optional<std::uint64_t> limit(const json::Value& model, std::string_view key,
                                   const json::Value* limits, std::string_view fallback) {
  const json::Value* value = member(model, key);
  if (value == nullptr && limits != nullptr) {
    value = member(*limits, fallback);
  }
  if (value == nullptr) {
    return std::nullopt;
  }
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    return number > 0 ? std::optional(number) : std::nullopt;
  }
  if (value->is_number_float()) {
    const double number = value->get<double>();
    if (std::isfinite(number) && std::floor(number) == number && number >= 1 &&
        number <= 4294967295.0) {
      return static_cast<std::uint64_t>(number);
    }
  }
  return std::nullopt;
}

bool holds_secret_reference(std::string_view value) {
  return value.find("${input:") != std::string_view::npos ||
         value.find("${apiKey}") != std::string_view::npos;
}

}  // namespace

AppError vscode_unsupported_error(std::string_view provider, std::string_view feature) {
  return AppError::localized(
      std::string(kSyncKey),
      fmt::format("「{}」的 {} 暂不能同步到 VS Code Copilot，请先调整 CLI 配置或关闭联动", provider,
                  feature),
      fmt::format("{} on \"{}\" cannot be synced to VS Code Copilot yet. Adjust the CLI "
                  "configuration or turn off sync",
                  feature, provider));
}

bool is_managed_vscode_group(const json::Value& item) {
  const json::Value* vendor = member(item, "vendor");
  const json::Value* marker = member(item, kOwnedGroupKey);
  return vendor != nullptr && *vendor == "customendpoint" && marker != nullptr &&
         marker->is_string();
}

Result<json::Value> build_vscode_model_groups(const json::Value& document) {
  TRY_VOID(copilot::validate_copilot_providers(document, std::nullopt));
  json::Value groups = json::Value::array();
  const json::Value* providers = member(document, "providers");
  const json::Value* models = member(document, "models");
  if (providers == nullptr || !providers->is_array()) {
    return groups;
  }
  for (const json::Value& provider : *providers) {
    const std::string name = text_or_empty(provider, "name");
    std::vector<const json::Value*> owned;
    if (models != nullptr && models->is_array()) {
      for (const json::Value& model : *models) {
        const std::string* owner = json::find_string(model, "provider");
        if (owner != nullptr && *owner == name) {
          owned.push_back(&model);
        }
      }
    }
    if (owned.empty()) {
      continue;
    }
    if (const json::Value* transport = member(provider, "transport");
        transport != nullptr && *transport == "websockets") {
      return fail(vscode_unsupported_error(name, "transport=websockets"));
    }
    if (flag(&provider, "hasBearerTokenProvider") == true) {
      return fail(vscode_unsupported_error(name, "hasBearerTokenProvider"));
    }
    if (const json::Value* azure = member(provider, "azure");
        azure != nullptr && !text_or_empty(*azure, "apiVersion").empty()) {
      return fail(vscode_unsupported_error(name, "azure.apiVersion"));
    }
    const std::string type = text_or_empty(provider, "type");
    const std::string api_type = type == "anthropic" ? "messages"
                                 : text_or_empty(provider, "wireApi") == "responses"
                                     ? "responses"
                                     : "chat-completions";
    const auto url = endpoint_url(text_or_empty(provider, "baseUrl"), type, api_type);
    if (!url) {
      return fail(AppError::localized(std::string(kSyncKey), "CLI 接口地址必须是 HTTP(S) 地址",
                                      "The CLI endpoint must be an HTTP(S) URL"));
    }
    const std::string key = text_or_empty(provider, "apiKey");
    const std::string bearer = text_or_empty(provider, "bearerToken");
    std::vector<std::pair<std::string, std::string>> credentials;
    if (api_type == "messages") {
      if (!key.empty()) credentials.emplace_back("x-api-key", key);
      if (!bearer.empty()) credentials.emplace_back("Authorization", "Bearer " + bearer);
    } else if (!bearer.empty()) {
      credentials.emplace_back("Authorization", "Bearer " + bearer);
    } else if (!key.empty()) {
      if (type == "azure") {
        credentials.emplace_back("api-key", key);
      } else {
        credentials.emplace_back("Authorization", "Bearer " + key);
      }
    }
    for (const auto& [header, value] : credentials) {
      if (holds_secret_reference(value)) {
        return fail(vscode_unsupported_error(name, "credentials with a VS Code secret reference"));
      }
    }
    json::Value headers = json::Value::object();
    if (const json::Value* own = member(provider, "headers"); own != nullptr && own->is_object()) {
      for (const auto& [header, value] : own->items()) {
        if (value.is_string() &&
            value.get_ref<const std::string&>().find("${apiKey}") != std::string::npos) {
          return fail(
              vscode_unsupported_error(name, "headers containing the literal API-key placeholder"));
        }
        headers[header] = value;
      }
    }
    for (const auto& [header, value] : credentials) {
      bool taken = false;
      for (const auto& [existing, unused] : headers.items()) {
        taken = taken || core::ascii_lower(existing) == core::ascii_lower(header);
      }
      if (!taken) {
        headers[header] = value;
      }
    }
    json::Value entries = json::Value::array();
    std::set<std::string> wire_names;
    for (const json::Value* model : owned) {
      std::string wire = text_or_empty(*model, "wireModel");
      if (wire.empty()) {
        wire = text_or_empty(*model, "id");
      }
      if (!wire_names.insert(wire).second) {
        return fail(vscode_unsupported_error(name, "duplicate wireModel"));
      }
      if (model->contains("systemMessage")) {
        return fail(vscode_unsupported_error(name, "systemMessage"));
      }
      const json::Value* capabilities = member(*model, "capabilities");
      const json::Value* supports =
          capabilities != nullptr ? member(*capabilities, "supports") : nullptr;
      const json::Value* limits =
          capabilities != nullptr ? member(*capabilities, "limits") : nullptr;
      json::Value entry = json::Value::object();
      entry["id"] = wire;
      const std::string* display = json::find_string(*model, "name");
      const std::string* id = json::find_string(*model, "id");
      entry["name"] = display != nullptr ? *display : id != nullptr ? *id : wire;
      entry["url"] = *url;
      entry["apiType"] = api_type;
      entry["toolCalling"] =
          flag(supports, "tool_calls").value_or(flag(supports, "toolCalls").value_or(true));
      entry["vision"] = flag(supports, "vision").value_or(false);
      entry["requestHeaders"] = headers;
      auto input = limit(*model, "maxPromptTokens", limits, "max_prompt_tokens");
      auto window = limit(*model, "maxContextWindowTokens", limits, "max_context_window_tokens");
      auto output = limit(*model, "maxOutputTokens", limits, "max_output_tokens");
      if (input) entry["maxInputTokens"] = *input;
      if (window) entry["contextWindow"] = *window;
      if (output) entry["maxOutputTokens"] = *output;
      if (!output) {
        output = window ? std::clamp<std::uint64_t>(*window / 4, 1, 8192) : 8192;
        entry["maxOutputTokens"] = *output;
      }
      if (!input && !window) {
        entry["maxInputTokens"] = 128000;
      }
      if (window && *output >= *window) {
        return fail(vscode_unsupported_error(name, "maxOutputTokens >= contextWindow"));
      }
      if (auto thinking = flag(supports, "thinking")) entry["thinking"] = *thinking;
      if (auto streaming = flag(supports, "streaming")) entry["streaming"] = *streaming;
      if (const json::Value* efforts =
              supports != nullptr ? member(*supports, "reasoning_effort") : nullptr;
          efforts != nullptr && efforts->is_array()) {
        entry["supportsReasoningEffort"] = *efforts;
      }
      if (const json::Value* adaptive =
              supports != nullptr ? member(*supports, "adaptive_thinking") : nullptr) {
        entry["adaptiveThinking"] = (adaptive->is_boolean() && adaptive->get<bool>()) ||
                                    *adaptive == "adaptive_only" || *adaptive == "optional" ||
                                    *adaptive == "required";
      }
      entries.push_back(std::move(entry));
    }
    json::Value group = json::Value::object();
    group["name"] = fmt::format("Copilot CLI \u00b7 {}", name);
    group["vendor"] = "customendpoint";
    group["models"] = std::move(entries);
    group[std::string(kOwnedGroupKey)] = name;
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace tallowby::tools::copilot_vscode
