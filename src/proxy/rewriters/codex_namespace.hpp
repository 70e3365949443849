#pragma once
// Namespace tools of Codex requests for Responses upstreams that do not know them: each
// namespace's function children become plain function tools named "{namespace}__{name}", the
// request's calls and tool choice follow, and the answer's calls get their namespace back. The
// request body preparation flattens; the Codex handler restores.

#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace tallowby::proxy::rewriters {

// Flat tool name -> (namespace, function name), both trimmed.
using NamespaceToolMap = std::map<std::string, std::pair<std::string, std::string>>;

// The children of a namespace tool: its `tools` when present (none unless an array), else its
// `children`.
std::vector<json::Value> namespace_children(const json::Value& tool);

// Flattens every namespace tool of the body. True when the body had one; a name collision is an
// error text and leaves the body unchanged.
std::expected<bool, std::string> flatten_namespace_tools(json::Value& body);

// A call object naming a mapped (namespace, name) pair takes the flat name.
void flatten_namespaced_call(json::Value& object, const NamespaceToolMap& map);
void flatten_namespaced_calls(json::Value& value, const NamespaceToolMap& map);

// Function calls named by a flat name get their function name and namespace back, anywhere in
// the value. True when any call changed.
bool restore_namespaced_calls(json::Value& value, const NamespaceToolMap& map);

}  // namespace tallowby::proxy::rewriters
