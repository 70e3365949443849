#include "services/accounts/codex_oauth/models_fetch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "proxy/http_client.hpp"
#include "proxy/response_head.hpp"
#include "services/usage_http/usage_http.hpp"

namespace tallowby::services::accounts::codex_oauth {

namespace {

constexpr std::chrono::milliseconds kModelsTimeout{15'000};
constexpr std::size_t kErrorBodyChars = 512;

}  // namespace

json::Value fetched_models_json(const std::vector<FetchedModel>& models) {
  json::Value out = json::Value::array();
  for (const auto& m : models) {
    out.push_back({{"id", m.id}, {"ownedBy", m.owned_by}});
  }
  return out;
}

std::optional<std::string> first_nonempty_string_field(const json::Value& object,
                                                       const std::vector<std::string_view>& keys) {
  if (!object.is_object()) {
    return std::nullopt;
  }
  for (std::string_view key : keys) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) {
      std::string_view t = core::trim_white_space(it->get_ref<const std::string&>());
      if (!t.empty()) {
        return std::string(t);
      }
    }
  }
  return std::nullopt;
}

std::optional<FetchedModel> codex_model_from_value(const json::Value& value,
                                                   const std::optional<std::string>& key) {
  std::optional<std::string> id;
  std::string owner = "Codex";
  if (value.is_string()) {
    std::string_view t = core::trim_white_space(value.get_ref<const std::string&>());
    if (!t.empty()) {
      id = std::string(t);
    }
  } else if (value.is_object()) {
    id = first_nonempty_string_field(value, {"slug", "id", "model", "name"});
    owner = first_nonempty_string_field(
                value, {"owned_by", "ownedBy", "provider", "vendor", "category", "owner"})
                .value_or("Codex");
  }
  if (!id && key) {
    std::string_view t = core::trim_white_space(*key);
    if (!t.empty()) {
      id = std::string(t);
    }
  }
  if (!id) {
    return std::nullopt;
  }
  return FetchedModel{std::move(*id), std::move(owner)};
}

std::vector<FetchedModel> parse_codex_models_response(const json::Value& value) {
  std::vector<FetchedModel> out;
  const json::Value* list = nullptr;
  if (value.is_object()) {
    for (std::string_view k : {"data", "models", "items"}) {
      auto it = value.find(k);
      if (it != value.end() && it->is_array()) {
        list = &*it;
        break;
      }
    }
  } else if (value.is_array()) {
    list = &value;
  }
  if (list != nullptr) {
    for (const auto& e : *list) {
      if (auto m = codex_model_from_value(e, std::nullopt)) {
        out.push_back(std::move(*m));
      }
    }
  }
  if (value.is_object()) {
    auto it = value.find("models");
    if (it != value.end() && it->is_object()) {
      for (const auto& [k, v] : it->items()) {
        if (auto m = codex_model_from_value(v, std::string(k))) {
          out.push_back(std::move(*m));
        }
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const FetchedModel& a, const FetchedModel& b) { return a.id < b.id; });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const FetchedModel& a, const FetchedModel& b) { return a.id == b.id; }),
            out.end());
  return out;
}

std::string truncate_error_body(std::string_view text) {
  if (core::code_point_count(text) <= kErrorBodyChars) {
    return std::string(text);
  }
  return core::first_chars(text, kErrorBodyChars) + "...";
}

tallowby::proxy::HttpClientRequest build_codex_models_request(std::string_view backend_origin,
                                                              const std::string& access_token,
                                                              const std::string& workspace) {
  tallowby::proxy::HttpClientRequest request;
  request.method = "GET";
  request.url = fmt::format("{}/backend-api/codex/models?client_version={}", backend_origin,
                            kCodexClientVersion);
  request.headers = {{"Authorization", "Bearer " + access_token},
                     {"originator", "codex_cli_rs"},
                     {"version", std::string(kCodexClientVersion)},
                     {"chatgpt-account-id", workspace}};
  request.timeout = kModelsTimeout;
  return request;
}

awaitable<std::expected<std::vector<FetchedModel>, std::string>> fetch_codex_oauth_models(
    tallowby::proxy::HttpClient& client, std::string_view backend_origin,
    const std::string& access_token, const std::string& workspace) {
  auto sent = co_await usage_http::send_request(
      client, build_codex_models_request(backend_origin, access_token, workspace));
  if (!sent) {
    co_return std::unexpected(fmt::format("Request failed: {}", sent.error()));
  }
  if (sent->status < 200 || sent->status >= 300) {
    const std::string body = co_await usage_http::read_body_text(std::move(sent->body));
    co_return std::unexpected(fmt::format("HTTP {}: {}",
                                          tallowby::proxy::status_with_reason(sent->status),
                                          truncate_error_body(body)));
  }
  auto body = co_await usage_http::read_body(std::move(sent->body));
  if (!body) {
    co_return std::unexpected(fmt::format("Failed to parse response: {}", body.error()));
  }
  auto parsed = json::parse(*body);
  if (!parsed) {
    co_return std::unexpected(fmt::format("Failed to parse response: {}", parsed.error().display()));
  }
  co_return parse_codex_models_response(*parsed);
}

}  // namespace tallowby::services::accounts::codex_oauth
