#pragma once
// Tool and item operations for Responses upstreams of other vendors (xAI first of all): tool
// identity for de-duplication, the tool types xAI accepts, function names, the additional-tools
// items, the Codex automation-update tool, and the recursive removals and rewrites the request
// body preparation applies; plus the host test for a vendor's domains.

#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tallowby::proxy::forwarder {

// "type:{}" NUL "name:{}", "type:mcp" NUL "server_label:{}", or "json:" and the compact JSON.
std::string tool_identity_key(const json::Value& tool);
// `name`, else the `name` of the `function` object; trimmed; empty when neither is text.
std::string tool_function_name(const json::Value& tool);
bool is_xai_supported_tool(const json::Value& tool);
bool has_function_tool_named(const json::Value& tools, std::string_view name);
bool is_additional_tools_item(const json::Value& item);
bool is_automation_update_tool_name(std::string_view name);
// Removes every `external_web_access` member at any depth.
bool strip_external_web_access(json::Value& value);
// Rewrites `agent_message` items anywhere in the value into user messages.
bool rewrite_agent_messages(json::Value& value);
// `host`, ASCII case ignored, is the (lower-case) `domain` or a subdomain of it.
bool host_in_domain(std::string_view host, std::string_view domain);
// The URL's host is one of the (lower-case) domains or a subdomain of one.
bool host_in_domains(std::string_view url, std::span<const std::string_view> domains);
bool host_in_domains(std::string_view url, std::span<const std::string> domains);

}  // namespace tallowby::proxy::forwarder
