#include "proxy/providers/copilot_headers.hpp"

#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "models/record_impl.hpp"
#include "proxy/providers/adapter.hpp"

namespace tallowby::proxy::providers {

namespace {

constexpr std::string_view kEffortNames[] = {"none", "minimal", "low", "medium",
                                             "high", "xhigh",   "max", "ultra"};

const json::Value* at_pointer(const std::optional<json::Value>& capabilities,
                              std::initializer_list<std::string_view> path) {
  if (!capabilities) {
    return nullptr;
  }
  const json::Value* v = &*capabilities;
  for (std::string_view key : path) {
    if (!v->is_object()) {
      return nullptr;
    }
    v = json::find_member(*v, key);
    if (v == nullptr) {
      return nullptr;
    }
  }
  return v;
}

std::optional<std::uint64_t> positive_whole(const json::Value* v) {
  if (v == nullptr || !v->is_number_integer()) {
    return std::nullopt;
  }
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    return n > 0 ? std::optional(n) : std::nullopt;
  }
  const auto n = v->get<std::int64_t>();
  return n > 0 ? std::optional(static_cast<std::uint64_t>(n)) : std::nullopt;
}

std::optional<bool> boolean_at(const std::optional<json::Value>& c,
                               std::initializer_list<std::string_view> path) {
  const json::Value* v = at_pointer(c, path);
  if (v == nullptr || !v->is_boolean()) {
    return std::nullopt;
  }
  return v->get<bool>();
}

}  // namespace

std::string_view copilot_reasoning_effort_name(CopilotReasoningEffort e) {
  return kEffortNames[static_cast<std::size_t>(e)];
}

std::optional<CopilotReasoningEffort> parse_copilot_reasoning_effort(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kEffortNames); ++i) {
    if (kEffortNames[i] == name) {
      return static_cast<CopilotReasoningEffort>(i);
    }
  }
  return std::nullopt;
}

const models::RecordDesc<CopilotModelsResponseItem>& record_desc(
    models::Tag<CopilotModelsResponseItem>) {
  using I = CopilotModelsResponseItem;
  static const auto d =
      models::record<I>("CopilotModelsResponseItem")
          .field("id", &I::id)
          .field("name", &I::name)
          .field("vendor", &I::vendor)
          .field("model_picker_enabled", &I::model_picker_enabled, models::Default{false})
          .field("supported_endpoints", &I::supported_endpoints, models::UseDefault{})
          .field("capabilities", &I::capabilities, models::DefaultNone{})
          .field("billing", &I::billing, models::DefaultNone{})
          .field("policy", &I::policy, models::DefaultNone{});
  return d;
}

const models::RecordDesc<CopilotModelsResponse>& record_desc(models::Tag<CopilotModelsResponse>) {
  static const auto d = models::record<CopilotModelsResponse>("CopilotModelsResponse")
                            .field("data", &CopilotModelsResponse::data);
  return d;
}

ProxyResult<HeaderList> copilot_request_headers(std::string_view token) {
  auto auth = auth_header_value("Bearer " + std::string(token));
  if (!auth) {
    return std::unexpected(std::move(auth.error()));
  }
  const std::string uuid = core::random_uuid_v4();
  auto request_id = auth_header_value(uuid);
  if (!request_id) {
    return std::unexpected(std::move(request_id.error()));
  }
  auto task_id = auth_header_value(uuid);
  if (!task_id) {
    return std::unexpected(std::move(task_id.error()));
  }
  return HeaderList{
      {"authorization", std::move(*auth)},
      {"editor-version", std::string(kCopilotEditorVersion)},
      {"editor-plugin-version", std::string(kCopilotPluginVersion)},
      {"copilot-integration-id", std::string(kCopilotIntegrationId)},
      {"user-agent", std::string(kCopilotUserAgent)},
      {"x-github-api-version", std::string(kCopilotVscodeApiVersion)},
      {"openai-intent", "conversation-agent"},
      {"x-initiator", "user"},
      {"x-interaction-type", "conversation-agent"},
      {"x-vscode-user-agent-library-version", "electron-fetch"},
      {"x-request-id", std::move(*request_id)},
      {"x-agent-task-id", std::move(*task_id)},
  };
}

bool copilot_model_enabled_by_policy(const CopilotModelsResponseItem& item) {
  if (!item.policy || !item.policy->is_object()) {
    return true;
  }
  const std::string* state = json::find_string(*item.policy, "state");
  return state == nullptr || !core::ascii_iequals(*state, "disabled");
}

std::optional<std::uint64_t> copilot_context_window(const std::optional<json::Value>& c) {
  if (auto n = positive_whole(at_pointer(c, {"limits", "max_prompt_tokens"}))) {
    return n;
  }
  return positive_whole(at_pointer(c, {"limits", "max_context_window_tokens"}));
}

std::optional<bool> copilot_supports_vision(const std::optional<json::Value>& c) {
  return boolean_at(c, {"supports", "vision"});
}

std::optional<bool> copilot_supports_parallel_tool_calls(const std::optional<json::Value>& c) {
  return boolean_at(c, {"supports", "parallel_tool_calls"});
}

std::optional<std::vector<CopilotReasoningEffort>> copilot_reasoning_efforts(
    const std::optional<json::Value>& c) {
  if (!c) {
    return std::nullopt;
  }
  const json::Value* found = at_pointer(c, {"supports", "reasoning_effort"});
  if (found == nullptr && c->is_object()) {
    found = json::find_member(*c, "reasoning_effort");
  }
  if (found == nullptr || !found->is_array()) {
    return std::nullopt;
  }
  std::vector<CopilotReasoningEffort> out;
  for (const auto& e : *found) {
    if (e.is_string()) {
      if (auto level = parse_copilot_reasoning_effort(e.get_ref<const std::string&>())) {
        out.push_back(*level);
      }
    }
  }
  return out;
}

CopilotModel to_copilot_model(CopilotModelsResponseItem item) {
  CopilotModel m;
  m.context_window = copilot_context_window(item.capabilities);
  m.supports_parallel_tool_calls = copilot_supports_parallel_tool_calls(item.capabilities);
  m.supports_vision = copilot_supports_vision(item.capabilities);
  m.reasoning_effort = copilot_reasoning_efforts(item.capabilities);
  m.id = std::move(item.id);
  m.name = std::move(item.name);
  m.vendor = std::move(item.vendor);
  m.model_picker_enabled = item.model_picker_enabled;
  m.supported_endpoints = std::move(item.supported_endpoints);
  m.billing = std::move(item.billing);
  return m;
}

bool copilot_model_has_auto_marker(const CopilotModel& model) {
  return model.billing && model.billing->auto_discount.has_value();
}

std::expected<CopilotModelsResponse, std::string> parse_copilot_models_response(
    std::string_view body) {
  auto parsed = models::from_text<CopilotModelsResponse>(body);
  if (!parsed) {
    return std::unexpected(parsed.error().display());
  }
  return std::move(*parsed);
}

std::vector<CopilotModel> copilot_models_from_response(CopilotModelsResponse response) {
  std::vector<CopilotModel> out;
  for (auto& item : response.data) {
    if (copilot_model_enabled_by_policy(item)) {
      out.push_back(to_copilot_model(std::move(item)));
    }
  }
  return out;
}

json::Value copilot_model_json(const CopilotModel& m) {
  json::Value v = json::Value::object();
  v["id"] = m.id;
  v["name"] = m.name;
  v["vendor"] = m.vendor;
  v["model_picker_enabled"] = m.model_picker_enabled;
  if (m.context_window) {
    v["context_window"] = *m.context_window;
  }
  if (!m.supported_endpoints.empty()) {
    v["supported_endpoints"] = m.supported_endpoints;
  }
  if (m.supports_parallel_tool_calls) {
    v["supports_parallel_tool_calls"] = *m.supports_parallel_tool_calls;
  }
  if (m.supports_vision) {
    v["supports_vision"] = *m.supports_vision;
  }
  if (m.reasoning_effort) {
    json::Value list = json::Value::array();
    for (auto e : *m.reasoning_effort) {
      list.push_back(std::string(copilot_reasoning_effort_name(e)));
    }
    v["reasoning_effort"] = std::move(list);
  }
  if (m.billing) {
    // Unlike the shared record's writer, an absent discount is left out: `{}`.
    json::Value billing = json::Value::object();
    if (m.billing->auto_discount) {
      billing["auto_discount"] = *m.billing->auto_discount;
    }
    v["billing"] = std::move(billing);
  }
  return v;
}

json::Value copilot_model_list_json(const CopilotModelList& list) {
  json::Value models = json::Value::array();
  for (const auto& m : list.models) {
    models.push_back(copilot_model_json(m));
  }
  json::Value v = json::Value::object();
  v["models"] = std::move(models);
  v["autoRoutingSupported"] = list.auto_routing_supported;
  return v;
}

}  // namespace tallowby::proxy::providers

TALLOWBY_RECORD_INSTANTIATE(::tallowby::proxy::providers::CopilotModelsResponseItem);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::proxy::providers::CopilotModelsResponse);
