#pragma once
// The fixed pieces every Copilot call shares: the header set that goes with a Copilot bearer
// token, the `/models` answer as it reads, the program's model record built from one of its
// items (capability readers, the policy filter) and the JSON the model commands answer. Used by
// the Copilot account manager and the proxy's Copilot forwarding.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "models/account_records.hpp"
#include "models/record.hpp"
#include "proxy/error.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy::providers {

inline constexpr std::string_view kCopilotEditorVersion = "vscode/1.110.1";
inline constexpr std::string_view kCopilotPluginVersion = "copilot-chat/0.38.2";
inline constexpr std::string_view kCopilotUserAgent = "GitHubCopilotChat/0.38.2";
inline constexpr std::string_view kCopilotIntegrationId = "vscode-chat";
// The API versions sent in "x-github-api-version": the editor's and the CLI's.
inline constexpr std::string_view kCopilotVscodeApiVersion = "2025-10-01";
inline constexpr std::string_view kCopilotCliApiVersion = "2026-08-01";

enum class CopilotReasoningEffort : std::uint8_t {
  None,
  Minimal,
  Low,
  Medium,
  High,
  Xhigh,
  Max,
  Ultra
};
std::string_view copilot_reasoning_effort_name(CopilotReasoningEffort e);
std::optional<CopilotReasoningEffort> parse_copilot_reasoning_effort(std::string_view name);

using models::CopilotModelBilling;

// One item of the `{endpoint}/models` answer.
struct CopilotModelsResponseItem {
  std::string id;
  std::string name;
  std::string vendor;
  bool model_picker_enabled = false;
  std::vector<std::string> supported_endpoints;
  std::optional<json::Value> capabilities;
  std::optional<CopilotModelBilling> billing;
  std::optional<json::Value> policy;
};
struct CopilotModelsResponse {
  std::vector<CopilotModelsResponseItem> data;
};
const models::RecordDesc<CopilotModelsResponseItem>& record_desc(
    models::Tag<CopilotModelsResponseItem>);
const models::RecordDesc<CopilotModelsResponse>& record_desc(models::Tag<CopilotModelsResponse>);

struct CopilotModel {
  std::string id;
  std::string name;
  std::string vendor;
  bool model_picker_enabled = false;
  std::optional<std::uint64_t> context_window;
  std::vector<std::string> supported_endpoints;
  std::optional<bool> supports_parallel_tool_calls;
  std::optional<bool> supports_vision;
  std::optional<std::vector<CopilotReasoningEffort>> reasoning_effort;
  std::optional<CopilotModelBilling> billing;
  friend bool operator==(const CopilotModel&, const CopilotModel&) = default;
};

// The model commands' answer.
struct CopilotModelList {
  std::vector<CopilotModel> models;
  bool auto_routing_supported = false;
};

// The twelve (name, value) pairs that go with a Copilot bearer token (for an Enterprise
// account, the GitHub token standing in for it); one fresh UUID for both id headers. Fails with
// `auth_header_value`'s error when the token cannot be a header value.
ProxyResult<HeaderList> copilot_request_headers(std::string_view token);

// False only for a `policy` object whose `state` is the text "disabled" in any ASCII case.
bool copilot_model_enabled_by_policy(const CopilotModelsResponseItem& item);
// The positive whole number at "/limits/max_prompt_tokens", else at
// "/limits/max_context_window_tokens", else none.
std::optional<std::uint64_t> copilot_context_window(const std::optional<json::Value>& capabilities);
std::optional<bool> copilot_supports_vision(const std::optional<json::Value>& capabilities);
std::optional<bool> copilot_supports_parallel_tool_calls(
    const std::optional<json::Value>& capabilities);
// The array at "/supports/reasoning_effort" (only when that path is missing: the object's own
// `reasoning_effort`), keeping the elements that name a level exactly; none for no array.
std::optional<std::vector<CopilotReasoningEffort>> copilot_reasoning_efforts(
    const std::optional<json::Value>& capabilities);
CopilotModel to_copilot_model(CopilotModelsResponseItem item);
// The auto-routing marker: a `billing` carrying `auto_discount`.
bool copilot_model_has_auto_marker(const CopilotModel& model);

// The answer body as a model list (the object form or the one-element array form); the failure
// is the reading error's text.
std::expected<CopilotModelsResponse, std::string> parse_copilot_models_response(
    std::string_view body);
// The kept items of an answer, in order, as model records.
std::vector<CopilotModel> copilot_models_from_response(CopilotModelsResponse response);

// Compact JSON: the keys in the record's order, the optional ones only when known.
json::Value copilot_model_json(const CopilotModel& model);
json::Value copilot_model_list_json(const CopilotModelList& list);

}  // namespace tallowby::proxy::providers

TALLOWBY_RECORD_EXTERN(::tallowby::proxy::providers::CopilotModelsResponseItem);
TALLOWBY_RECORD_EXTERN(::tallowby::proxy::providers::CopilotModelsResponse);
