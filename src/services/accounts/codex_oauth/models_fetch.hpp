#pragma once
// The model list of a ChatGPT account: GET "/backend-api/codex/models" on the ChatGPT backend
// with the account's bearer and workspace, read in the shapes the backend has used (an array, or
// an object with "data", "models" or "items", or "models" as an object keyed by model id).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/json.hpp"

namespace tallowby::proxy {
class HttpClient;
struct HttpClientRequest;
}  // namespace tallowby::proxy

namespace tallowby::services::accounts::codex_oauth {

inline constexpr std::string_view kCodexClientVersion = "0.169.0";

// A model-list entry as the interface shows it: {"id", "ownedBy"}.
struct FetchedModel {
  std::string id;
  std::string owned_by;
  friend bool operator==(const FetchedModel&, const FetchedModel&) = default;
};
json::Value fetched_models_json(const std::vector<FetchedModel>& models);

std::optional<std::string> first_nonempty_string_field(const json::Value& object,
                                                       const std::vector<std::string_view>& keys);
std::optional<FetchedModel> codex_model_from_value(const json::Value& value,
                                                   const std::optional<std::string>& key);
// Sorted by id (bytes), the first of equal ids kept.
std::vector<FetchedModel> parse_codex_models_response(const json::Value& value);
// At most 512 characters, else the first 512 and "...".
std::string truncate_error_body(std::string_view text);

tallowby::proxy::HttpClientRequest build_codex_models_request(std::string_view backend_origin,
                                                              const std::string& access_token,
                                                              const std::string& workspace);
// On the shared client (no redirect followed). Errors: "Request failed: {}", "Failed to parse
// response: {}", "HTTP {}: {}".
awaitable<std::expected<std::vector<FetchedModel>, std::string>> fetch_codex_oauth_models(
    tallowby::proxy::HttpClient& client, std::string_view backend_origin,
    const std::string& access_token, const std::string& workspace);

}  // namespace tallowby::services::accounts::codex_oauth
