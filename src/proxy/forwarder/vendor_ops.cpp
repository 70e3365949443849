#include "proxy/forwarder/vendor_ops.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "core/json_members.hpp"
#include "core/unicode.hpp"
#include "proxy/rewriters/xai_sanitize.hpp"
#include "proxy/url_parts.hpp"

namespace tallowby::proxy::forwarder {
namespace {

constexpr std::array<std::string_view, 10> kXaiToolTypes = {"function",
                                                            "web_search",
                                                            "x_search",
                                                            "image_generation",
                                                            "collections_search",
                                                            "file_search",
                                                            "code_execution",
                                                            "code_interpreter",
                                                            "mcp",
                                                            "shell"};

std::string trimmed_string(const json::Value& v, std::string_view key) {
  const std::string* s = v.is_object() ? json::find_string(v, key) : nullptr;
  return s != nullptr ? std::string(core::trim_white_space(*s)) : std::string();
}

}  // namespace

std::string tool_identity_key(const json::Value& tool) {
  const std::string type = trimmed_string(tool, "type");
  const std::string name = trimmed_string(tool, "name");
  if (!type.empty() && !name.empty()) {
    return "type:" + type + std::string(1, '\0') + "name:" + name;
  }
  const std::string label = trimmed_string(tool, "server_label");
  if (type == "mcp" && !label.empty()) {
    return "type:mcp" + std::string(1, '\0') + "server_label:" + label;
  }
  return "json:" + json::dump_compact(tool);
}

std::string tool_function_name(const json::Value& tool) {
  if (!tool.is_object()) {
    return {};
  }
  if (const std::string* n = json::find_string(tool, "name")) {
    return std::string(core::trim_white_space(*n));
  }
  if (const json::Value* fn = json::find_object(tool, "function"); fn && fn->is_object()) {
    if (const std::string* n = json::find_string(*fn, "name")) {
      return std::string(core::trim_white_space(*n));
    }
  }
  return {};
}

bool is_xai_supported_tool(const json::Value& tool) {
  const std::string type = trimmed_string(tool, "type");
  for (auto t : kXaiToolTypes) {
    if (t == type) {
      return true;
    }
  }
  return false;
}

bool has_function_tool_named(const json::Value& tools, std::string_view name) {
  if (!tools.is_array()) {
    return false;
  }
  for (const auto& t : tools) {
    if (trimmed_string(t, "type") == "function" && tool_function_name(t) == name) {
      return true;
    }
  }
  return false;
}

bool is_additional_tools_item(const json::Value& item) {
  return trimmed_string(item, "type") == "additional_tools";
}

bool is_automation_update_tool_name(std::string_view name) {
  if (name == "mcp__codex_app__automation_update" || name == "codex_app__automation_update") {
    return true;
  }
  return name.size() >= 19 && name.ends_with("__automation_update");
}

bool strip_external_web_access(json::Value& value) {
  bool removed = false;
  if (value.is_object()) {
    removed = json::remove_member(value, "external_web_access");
    for (auto& [k, v] : value.items()) {
      removed = strip_external_web_access(v) || removed;
    }
  } else if (value.is_array()) {
    for (auto& v : value) {
      removed = strip_external_web_access(v) || removed;
    }
  }
  return removed;
}

bool rewrite_agent_messages(json::Value& value) {
  if (rewriters::agent_message_to_user_message(value)) {
    return true;
  }
  bool rewritten = false;
  if (value.is_object()) {
    for (auto& [k, v] : value.items()) {
      rewritten = rewrite_agent_messages(v) || rewritten;
    }
  } else if (value.is_array()) {
    for (auto& v : value) {
      rewritten = rewrite_agent_messages(v) || rewritten;
    }
  }
  return rewritten;
}

bool host_in_domain(std::string_view host, std::string_view domain) {
  if (host.size() < domain.size() ||
      (host.size() > domain.size() && host[host.size() - domain.size() - 1] != '.')) {
    return false;
  }
  return std::ranges::equal(host.substr(host.size() - domain.size()), domain,
                            [](char h, char d) { return core::ascii_lower(h) == d; });
}

namespace {

// The upstream URL is the one the send path parses: its parts are kept for the thread.
template <class Domains>
bool host_in_any(std::string_view url, const Domains& domains) {
  const std::shared_ptr<const UrlParts> parts = url_parts(core::trim_white_space(url));
  // A fragment does not change the host.
  if (!parts->is_uri || parts->encoded_host.empty()) {
    return false;
  }
  for (std::string_view d : domains) {
    if (host_in_domain(parts->encoded_host, d)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool host_in_domains(std::string_view url, std::span<const std::string_view> domains) {
  return host_in_any(url, domains);
}

bool host_in_domains(std::string_view url, std::span<const std::string> domains) {
  return host_in_any(url, domains);
}

}  // namespace tallowby::proxy::forwarder
