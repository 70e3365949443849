#include "proxy/forwarder/request_body.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/json_members.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "mode/codex_readers.hpp"
#include "models/provider_auth.hpp"
#include "models/list_filters.hpp"
#include "proxy/forwarder/claude_conversion.hpp"
#include "proxy/forwarder/codex_wire.hpp"
#include "proxy/forwarder/vendor_ops.hpp"
#include "proxy/rewriters/codex_namespace.hpp"
#include "proxy/rewriters/xai_sanitize.hpp"

namespace tallowby::proxy::forwarder {
namespace {

constexpr std::string_view kOverrideTarget = "tallowby_lib::proxy::forwarder::request_body";
constexpr std::string_view kXaiTarget =
    "tallowby_lib::proxy::providers::transform_codex_responses_xai_sanitize";
constexpr std::string_view kXaiApiHost = "api.x.ai";

bool rewrite_orphan_function_call_outputs(json::Value& body) {
  return rewriters::rewrite_orphan_tool_outputs(body);
}

ProxyResult<bool> flatten_namespace_tools(json::Value& body) {
  auto flattened = rewriters::flatten_namespace_tools(body);
  if (!flattened) {
    return std::unexpected(ProxyError::transform(std::move(flattened.error())));
  }
  return *flattened;
}

// The tool's schema (top-level `parameters`, else its function's) made one xAI accepts.
bool repair_function_tool_schema(json::Value& tool) {
  const json::Value* params = json::find_member(tool, "parameters");
  if (params == nullptr) {
    if (const json::Value* fn = json::find_member(tool, "function"); fn && fn->is_object()) {
      params = json::find_member(*fn, "parameters");
    }
  }
  return rewriters::sanitize_tool_parameters(tool, params);
}

std::string_view last_model_segment(std::string_view model) {
  const auto slash = model.rfind('/');
  return core::trim_white_space(slash == std::string_view::npos ? model : model.substr(slash + 1));
}

bool is_copilot_provider(const models::Provider& provider) {
  return models::provider_auth_kind_with_copilot_url(provider) ==
         models::ProviderAuthKind::GithubCopilot;
}

// The configured model replaces a requested model xAI would not know. A body that is not an
// object has no model to correct and is left for the upstream to refuse.
bool correct_xai_model(const models::Provider& provider, json::Value& body, bool stacked) {
  if (stacked || !body.is_object() || is_copilot_provider(provider)) {
    return false;
  }
  const std::optional<std::string> configured = codex_configured_model(provider);
  if (!configured) {
    return false;
  }
  const std::string* raw = json::find_string(body, "model");
  const std::string requested = raw != nullptr ? std::string(core::trim_white_space(*raw)) : "";
  if (!requested.empty()) {
    if (core::ascii_iequals(requested, *configured)) {
      return false;
    }
    const std::string_view last = last_model_segment(requested);
    if (last.size() >= 4 && core::ascii_iequals(last.substr(0, 4), "grok")) {
      return false;
    }
    if (const json::Value* models =
            json::find_pointer(provider.settings_config, "/modelCatalog/models");
        models != nullptr && models->is_array()) {
      for (const auto& entry : *models) {
        for (auto key : {"model", "slug", "id"}) {
          const std::string* v = entry.is_object() ? json::find_string(entry, key) : nullptr;
          if (v != nullptr && !core::trim_white_space(*v).empty() &&
              core::ascii_iequals(core::trim_white_space(*v), requested)) {
            return false;
          }
        }
      }
    }
  }
  TLOG_INFO(kXaiTarget, "[Codex] Rewrote xAI-unknown request model {} -> {} (provider={})",
            raw != nullptr ? *raw : std::string(), *configured, provider.id);
  body["model"] = *configured;
  return true;
}

const json::Value& canonical_tool_parameters() {
  static const json::Value kParams = json::Value{
      {"type", "object"}, {"properties", json::Value::object()}, {"additionalProperties", true}};
  return kParams;
}

bool is_object_variant_list(const json::Value* list) {
  if (list == nullptr || !list->is_array()) {
    return true;
  }
  for (const auto& v : *list) {
    const std::string* t = v.is_object() ? json::find_string(v, "type") : nullptr;
    if (t == nullptr || *t != "object") {
      return false;
    }
  }
  return true;
}

bool parameters_pass(const json::Value* params) {
  if (params == nullptr || !params->is_object() || params->empty()) {
    return false;
  }
  const json::Value* type = json::find_member(*params, "type");
  if (type == nullptr || type->is_null() ||
      (type->is_string() && type->get_ref<const std::string&>() != "object")) {
    return false;
  }
  return is_object_variant_list(json::find_member(*params, "oneOf")) &&
         is_object_variant_list(json::find_member(*params, "anyOf"));
}

bool unset_strict(json::Value& v) {
  if (auto it = v.find("strict"); it != v.end() && it->is_boolean() && it->get<bool>()) {
    *it = false;
    return true;
  }
  return false;
}

// Tools delivered inside `input` join `tools` (without duplicates); the items go.
bool merge_additional_tools(json::Value& body) {
  auto input = body.find("input");
  if (input == body.end() || !input->is_array()) {
    return false;
  }
  bool any = false;
  for (const auto& item : *input) {
    any = any || is_additional_tools_item(item);
  }
  if (!any) {
    return false;
  }
  json::Value merged = json::Value::array();
  std::vector<std::string> keys;
  if (const json::Value* tools = json::find_array(body, "tools")) {
    for (const auto& t : *tools) {
      keys.push_back(tool_identity_key(t));
      merged.push_back(t);
    }
  }
  bool contributed = false;
  json::Value kept = json::Value::array();
  for (auto& item : *input) {
    if (!is_additional_tools_item(item)) {
      kept.push_back(std::move(item));
      continue;
    }
    if (const json::Value* tools = json::find_array(item, "tools")) {
      for (const auto& t : *tools) {
        std::string key = tool_identity_key(t);
        if (std::ranges::find(keys, key) == keys.end()) {
          keys.push_back(std::move(key));
          merged.push_back(t);
          contributed = true;
        }
      }
    }
  }
  *input = std::move(kept);
  if (contributed) {
    body["tools"] = std::move(merged);
  }
  return true;
}

bool filter_xai_tools(json::Value& body) {
  auto tools = body.find("tools");
  if (tools == body.end() || !tools->is_array()) {
    return false;
  }
  bool changed = false;
  json::Value kept = json::Value::array();
  for (auto& t : *tools) {
    if (t.is_object() && is_xai_supported_tool(t)) {
      kept.push_back(std::move(t));
    } else {
      changed = true;
    }
  }
  const bool none_left = kept.empty();
  if (changed) {
    if (none_left) {
      json::remove_member(body, "tools");
    } else {
      *tools = std::move(kept);
    }
  } else {
    *tools = std::move(kept);
  }
  auto choice = body.find("tool_choice");
  if (choice == body.end()) {
    return changed;
  }
  if (none_left) {
    json::remove_member(body, "tool_choice");
    return true;
  }
  if (!choice->is_object()) {
    return changed;
  }
  const std::string type = [&] {
    const std::string* t = json::find_string(*choice, "type");
    return t != nullptr ? std::string(core::trim_white_space(*t)) : std::string();
  }();
  if (type.empty()) {
    return changed;
  }
  bool drop = false;
  if (!is_xai_supported_tool(json::Value{{"type", type}})) {
    drop = true;
  } else if (type == "function") {
    const std::string name = tool_function_name(*choice);
    drop = !name.empty() && !has_function_tool_named(*json::find_member(body, "tools"), name);
  }
  if (drop) {
    json::remove_member(body, "tool_choice");
    return true;
  }
  return changed;
}

bool sanitize_function_tools(json::Value& body) {
  auto tools = body.find("tools");
  if (tools == body.end() || !tools->is_array()) {
    return false;
  }
  bool changed = false;
  for (auto& tool : *tools) {
    const std::string* type = json::find_string(tool, "type");
    if (type == nullptr || *type != "function") {
      continue;
    }
    auto fn = tool.find("function");
    const bool has_fn = fn != tool.end() && fn->is_object();
    const json::Value* params = json::find_member(tool, "parameters");
    if (params == nullptr && has_fn) {
      params = json::find_member(*fn, "parameters");
    }
    if (tool_function_name(tool).ends_with("__automation_update")) {
      if (params == nullptr || !json::equal(*params, canonical_tool_parameters())) {
        if (!tool.contains("parameters") && has_fn) {
          (*fn)["parameters"] = canonical_tool_parameters();
        } else {
          tool["parameters"] = canonical_tool_parameters();
        }
        changed = true;
      }
      changed = unset_strict(tool) || changed;
      if (has_fn) {
        changed = unset_strict(*fn) || changed;
      }
      continue;
    }
    if (!parameters_pass(params)) {
      changed = repair_function_tool_schema(tool) || changed;
    }
  }
  return changed;
}

std::string trimmed_type(const json::Value& item) {
  const std::string* t = item.is_object() ? json::find_string(item, "type") : nullptr;
  return t != nullptr ? std::string(core::trim_white_space(*t)) : std::string();
}

bool sanitize_xai_fields(json::Value& body) {
  bool sanitized = json::remove_member(body, "prompt_cache_retention");
  sanitized = json::remove_member(body, "safety_identifier") || sanitized;
  if (auto include = body.find("include"); include != body.end() && include->is_array()) {
    const std::size_t before = include->size();
    models::drop_encrypted_content_include(include->get_ref<json::Value::array_t&>());
    if (include->size() < before) {
      sanitized = true;
      if (include->empty()) {
        json::remove_member(body, "include");
      }
    }
  }
  if (const std::string* model = json::find_string(body, "model");
      model != nullptr && core::ascii_iequals(last_model_segment(*model), "grok-4.5")) {
    for (auto key :
         {"presence_penalty", "presencePenalty", "frequency_penalty", "frequencyPenalty", "stop"}) {
      sanitized = json::remove_member(body, key) || sanitized;
    }
  }
  sanitized = strip_external_web_access(body) || sanitized;
  sanitized = merge_additional_tools(body) || sanitized;
  if (auto input = body.find("input"); input != body.end() && input->is_array()) {
    for (auto& item : *input) {
      if (trimmed_type(item) == "reasoning") {
        if (auto c = item.find("content"); c != item.end() && c->is_null()) {
          item.erase(c);
          sanitized = true;
        }
      }
    }
  }
  sanitized = filter_xai_tools(body) || sanitized;
  sanitized = sanitize_function_tools(body) || sanitized;
  return sanitized;
}

enum class Walk { Filter, SchemaNames, Untouched };

bool is_schema_container_key(std::string_view k) {
  return k == "$defs" || k == "properties" || k == "definitions" || k == "patternProperties";
}

void walk(json::Value& v, Walk state, const std::vector<std::string>& keep,
          std::vector<std::string>* removed) {
  if (state == Walk::Untouched) {
    return;
  }
  if (v.is_array()) {
    for (auto& el : v) {
      if (el.is_structured()) {
        walk(el, state, keep, removed);
      }
    }
    return;
  }
  if (!v.is_object()) {
    return;
  }
  // Asked only of the members that need it ("type" and "name" are never dropped).
  const auto tool_use = [&v] {
    auto it = v.find("type");
    if (it == v.end() || !it->is_string()) {
      return false;
    }
    const auto& t = it->get_ref<const std::string&>();
    return t.size() > 7 && t.ends_with("tool_use");
  };
  // Dropped members are erased where they stand; the others are walked in place.
  for (auto it = v.begin(); it != v.end();) {
    const std::string& key = it.key();
    const bool keep_it = key.empty() || key[0] != '_' || state == Walk::SchemaNames ||
                         std::ranges::find(keep, key) != keep.end();
    if (!keep_it) {
      if (removed != nullptr) {
        removed->push_back(key);
      }
      it = v.erase(it);
      continue;
    }
    json::Value& child_value = it.value();
    if (child_value.is_structured()) {  // a scalar holds no members to drop
      Walk child = Walk::Filter;
      if (is_schema_container_key(key)) {
        child = Walk::SchemaNames;
      } else if ((key == "input" && tool_use()) ||
                 ((key == "arguments" || key == "args") && v.contains("name"))) {
        child = Walk::Untouched;
      }
      walk(child_value, child, keep, removed);
    }
    ++it;
  }
}

}  // namespace

bool codex_provider_uses_responses_wire(const models::Provider& provider, const json::Value& body) {
  if (models::provider_auth_kind(provider) == models::ProviderAuthKind::XaiOauth) {
    return true;
  }
  if (const std::string* config = json::find_string(provider.settings_config, "config")) {
    const auto wire = codex_config_wire_api(*config);
    const auto base = mode::codex_provider_base_url(*config);
    const std::string_view xai[] = {kXaiApiHost};
    if (wire && core::ascii_iequals(*wire, "responses") && base && host_in_domains(*base, xai)) {
      return true;
    }
  }
  if (is_copilot_provider(provider)) {
    if (const std::string* model = json::find_string(body, "model")) {
      const std::string_view m = core::trim_white_space(*model);
      return m.size() >= 5 && core::ascii_iequals(m.substr(0, 5), "grok-");
    }
  }
  return false;
}

ProxyResult<bool> prepare_responses_upstream_body(const models::Provider& provider,
                                                  json::Value& body, bool stacked) {
  bool changed = false;
  if (!mode::uses_codex_official_auth(provider) && rewrite_orphan_function_call_outputs(body)) {
    changed = true;
    TLOG_INFO("tallowby_lib::proxy::forwarder::request_body",
              "[Codex] Rewrote function_call_output items without call_id for native Responses "
              "upstream (provider={})",
              provider.id);
  }
  if (!codex_provider_uses_responses_wire(provider, body)) {
    return changed;
  }
  auto flattened = flatten_namespace_tools(body);
  if (!flattened) {
    return std::unexpected(std::move(flattened.error()));
  }
  if (*flattened) {
    changed = true;
    TLOG_DEBUG("tallowby_lib::proxy::forwarder::request_body",
               "[Codex] Flattened namespace tools for native Responses upstream (provider={})",
               provider.id);
  }
  changed = correct_xai_model(provider, body, stacked) || changed;
  if (body.is_object() && sanitize_xai_fields(body)) {
    changed = true;
    TLOG_DEBUG(kXaiTarget, "[Codex] Sanitized xAI-unsupported Responses fields (provider={})",
               provider.id);
  }
  if (rewrite_agent_messages(body)) {
    changed = true;
    TLOG_INFO(kXaiTarget, "[Codex] Rewrote xAI-unsupported agent_message input items (provider={})",
              provider.id);
  }
  if (rewrite_orphan_function_call_outputs(body)) {
    changed = true;
    TLOG_INFO(kXaiTarget,
              "[Codex] Rewrote function_call_output items without call_id for xAI (provider={})",
              provider.id);
  }
  return changed;
}

void inject_claude_code_identity(json::Value& body) {
  if (!body.is_object()) {
    return;
  }
  json::Value blocks = json::Value::array();
  blocks.push_back(json::Value{{"type", "text"}, {"text", kClaudeCodeIdentity}});
  if (auto system = body.find("system"); system != body.end()) {
    if (system->is_string() && !system->get_ref<const std::string&>().empty()) {
      blocks.push_back(json::Value{{"type", "text"}, {"text", *system}});
    } else if (system->is_array() && !system->empty()) {
      const std::string* first = json::find_string((*system)[0], "text");
      if ((*system)[0].is_object() && first != nullptr && *first == kClaudeCodeIdentity) {
        return;
      }
      for (auto& b : *system) {
        blocks.push_back(std::move(b));
      }
    }
  }
  body["system"] = std::move(blocks);
}

std::vector<std::string> filter_private_params(json::Value& body,
                                               const std::vector<std::string>& keep) {
  // The names only feed the debug line, so they are gathered only when it will be written.
  std::vector<std::string> removed;
  walk(body, Walk::Filter, keep, log::enabled(log::Level::Debug) ? &removed : nullptr);
  if (!removed.empty()) {
    TLOG_DEBUG("tallowby_lib::proxy::body_filter", "[BodyFilter] 过滤私有参数: [\"{}\"]",
               fmt::join(removed, "\", \""));
  }
  return removed;
}

json::Value finalize_upstream_body(json::Value body) {
  filter_private_params(body);
  json::sort_keys_in_place(body);
  return body;
}

bool merge_override_value(json::Value& target, const json::Value& patch, bool top_level) {
  if (target.is_object() && patch.is_object()) {
    bool changed = false;
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      if (top_level && it.key() == "stream") {
        TLOG_WARN(kOverrideTarget,
                  "[LocalProxyOverrides] Ignoring body override for protected field: stream");
        continue;
      }
      auto found = target.find(it.key());
      if (found != target.end()) {
        changed = merge_override_value(*found, it.value(), false) || changed;
      } else {
        target[it.key()] = it.value();
        changed = true;
      }
    }
    return changed;
  }
  if (json::equal(target, patch)) {
    return false;
  }
  target = patch;
  return true;
}

bool apply_body_override(json::Value& body, const std::optional<json::Value>& override_value) {
  if (!override_value) {
    return false;
  }
  if (!override_value->is_object()) {
    TLOG_WARN(kOverrideTarget,
              "[LocalProxyOverrides] Ignoring body override because it is not an object");
    return false;
  }
  return merge_override_value(body, *override_value, true);
}

ProxyResult<json::Value> replay_request_body(const RetryMaterial& material) {
  json::Value body;
  if (!material.raw.empty()) {
    std::string scratch;
    auto parsed = json::parse(material.raw.text(scratch));
    if (!parsed) {
      return std::unexpected(
          ProxyError::internal("Failed to replay request body: " + parsed.error().display()));
    }
    body = std::move(*parsed);
  }
  if (material.model) {
    if (body.is_null()) {
      body = json::Value::object();
    }
    if (body.is_object()) {
      body["model"] = *material.model;
    }
  }
  return body;
}

ProxyResult<const json::Value*> prepare_retry_body(std::optional<json::Value>& slot,
                                                   const models::OptimizerConfig& optimizer,
                                                   const RetryMaterial& material,
                                                   const models::Provider& provider) {
  if (!slot) {
    auto replayed = replay_request_body(material);
    if (!replayed) {
      return std::unexpected(std::move(replayed.error()));
    }
    apply_bedrock_optimizer(optimizer, *replayed, provider);
    slot = std::move(*replayed);
  }
  return &*slot;
}

}  // namespace tallowby::proxy::forwarder
