#pragma once
// Small in-place list filters shared by the tools' configuration code, the forwarder, the
// conversions, the plugin manager and the pricing service. Each drops the elements that match
// one fixed rule and keeps the others in their order; none can fail.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace YAML {
class Node;
}

namespace tallowby::models {

// Content blocks of type "thinking" or "redacted_thinking".
void drop_thinking_blocks(std::vector<json::Value>& blocks);
// Strings equal to "output.encrypted_content".
void drop_encrypted_content_include(std::vector<json::Value>& values);
// User messages whose content is an empty string or an empty array.
void drop_empty_user_messages(std::vector<json::Value>& messages);

// With `drop_opaque` on, blocks `is_opaque` reports (counted in `opaque_dropped`); else, with
// `drop_server_tools` on, "web_search_tool_result" and "server_tool_use" blocks (counted in
// `server_tools_dropped`).
void drop_opaque_and_server_tool_blocks(std::vector<json::Value>& blocks, bool drop_opaque,
                                        bool drop_server_tools,
                                        const std::function<bool(const json::Value&)>& is_opaque,
                                        std::uint64_t& opaque_dropped,
                                        std::uint64_t& server_tools_dropped);

// Objects whose "providerId" is a string equal to `id`.
void remove_entries_of_provider_id(std::vector<json::Value>& entries, std::string_view id);
// Mappings whose "name" is a string equal to `name` (tags looked through).
void remove_yaml_entries_named(std::vector<YAML::Node>& entries, std::string_view name);
// Keeps entries without a string "kind" or with "kind" "custom".
void retain_custom_kind(std::vector<std::pair<std::string, json::Value>>& entries);
// Strings equal to "managed:kimi-code".
void drop_managed_kimi_marker(std::vector<std::string>& values);
// Drops strings blank after trimming; the kept ones are trimmed.
void trimmed_nonempty_strings(std::vector<std::string>& values);

// Records marked installed, and records whose id equals an installed record's id. `Record` has
// `id` and `installed` members.
template <class Record>
void remove_installed_plugins(std::vector<Record>& available,
                              const std::vector<Record>& installed) {
  std::erase_if(available, [&](const Record& r) {
    return r.installed || std::any_of(installed.begin(), installed.end(),
                                      [&](const Record& i) { return i.id == r.id; });
  });
}

}  // namespace tallowby::models
