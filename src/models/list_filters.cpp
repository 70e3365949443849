#include "models/list_filters.hpp"

#include <yaml-cpp/yaml.h>

#include "core/unicode.hpp"
#include "models/yaml_pickers.hpp"

namespace tallowby::models {
namespace {

bool string_member_is(const json::Value& v, std::string_view key, std::string_view expected) {
  const std::string* text = json::find_string(v, key);
  return text != nullptr && *text == expected;
}

bool is_empty_content(const json::Value& v) {
  if (!v.is_object()) {
    return false;
  }
  auto it = v.find("content");
  if (it == v.end()) {
    return false;
  }
  return (it->is_string() && it->get_ref<const std::string&>().empty()) ||
         (it->is_array() && it->empty());
}

}  // namespace

void drop_thinking_blocks(std::vector<json::Value>& blocks) {
  std::erase_if(blocks, [](const json::Value& b) {
    return string_member_is(b, "type", "thinking") ||
           string_member_is(b, "type", "redacted_thinking");
  });
}

void drop_encrypted_content_include(std::vector<json::Value>& values) {
  std::erase_if(values, [](const json::Value& v) {
    return v.is_string() && v.get_ref<const std::string&>() == "output.encrypted_content";
  });
}

void drop_empty_user_messages(std::vector<json::Value>& messages) {
  std::erase_if(messages, [](const json::Value& m) {
    return string_member_is(m, "role", "user") && is_empty_content(m);
  });
}

void drop_opaque_and_server_tool_blocks(std::vector<json::Value>& blocks, bool drop_opaque,
                                        bool drop_server_tools,
                                        const std::function<bool(const json::Value&)>& is_opaque,
                                        std::uint64_t& opaque_dropped,
                                        std::uint64_t& server_tools_dropped) {
  std::erase_if(blocks, [&](const json::Value& b) {
    if (drop_opaque && is_opaque && is_opaque(b)) {
      ++opaque_dropped;
      return true;
    }
    if (drop_server_tools && (string_member_is(b, "type", "web_search_tool_result") ||
                              string_member_is(b, "type", "server_tool_use"))) {
      ++server_tools_dropped;
      return true;
    }
    return false;
  });
}

void remove_entries_of_provider_id(std::vector<json::Value>& entries, std::string_view id) {
  std::erase_if(entries,
                [&](const json::Value& e) { return string_member_is(e, "providerId", id); });
}

void remove_yaml_entries_named(std::vector<YAML::Node>& entries, std::string_view name) {
  // A YAML::Node assigned to another copies into the node it refers to, so the kept entries are
  // copied into a new list (which rebinds) instead of being moved down in place.
  std::vector<YAML::Node> kept;
  kept.reserve(entries.size());
  for (const YAML::Node& e : entries) {
    if (!models::mapping_has_string(e, "name", name)) {
      kept.push_back(e);
    }
  }
  entries.swap(kept);
}

void retain_custom_kind(std::vector<std::pair<std::string, json::Value>>& entries) {
  std::erase_if(entries, [](const std::pair<std::string, json::Value>& entry) {
    const json::Value& v = entry.second;
    if (!v.is_object()) {
      return false;
    }
    auto it = v.find("kind");
    return it != v.end() && it->is_string() && it->get_ref<const std::string&>() != "custom";
  });
}

void drop_managed_kimi_marker(std::vector<std::string>& values) {
  std::erase(values, std::string("managed:kimi-code"));
}

void trimmed_nonempty_strings(std::vector<std::string>& values) {
  std::vector<std::string> kept;
  kept.reserve(values.size());
  for (const std::string& v : values) {
    std::string_view trimmed = core::trim_white_space(v);
    if (!trimmed.empty()) {
      kept.emplace_back(trimmed);
    }
  }
  values = std::move(kept);
}

}  // namespace tallowby::models
