#pragma once
// Removes bookkeeping members (keys beginning with "_") from a request body at any depth before
// it leaves the proxy, leaving schema property names and tool-call arguments alone. Run by the
// upstream attempt on every body.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tallowby::proxy {

enum class FilterState : std::uint8_t { Filter, SchemaNames, Untouched };

bool is_schema_container_key(std::string_view key);
bool is_tool_payload_key(std::string_view key, bool tool_use_type, bool named);
void filter_private_keys_in(json::Value& v, FilterState state, std::vector<std::string>* removed,
                            const std::set<std::string, std::less<>>& keep);
json::Value filter_private_params(json::Value body, const std::vector<std::string>& keep);

}  // namespace tallowby::proxy
