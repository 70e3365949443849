#pragma once
// The last edit of every upstream request body: private members (names beginning with "_")
// removed outside schema property names and tool-call payloads, then every object's keys sorted.

#include <string>
#include <vector>

#include "core/json.hpp"

namespace tallowby::proxy::forwarder {

// Removes private members in place (keep: names never removed); the removed names come back.
std::vector<std::string> filter_private_params(json::Value& body,
                                               const std::vector<std::string>& keep = {});
json::Value finalize_upstream_body(json::Value body);

}  // namespace tallowby::proxy::forwarder
