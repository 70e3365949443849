#pragma once
// The steps of the Gemini request conversion that both of its writers take on the same values:
// choosing the stored turn that stands in for an assistant message, the names and signatures a
// stored turn brings, and the function response of a tool result whose content may carry media
// (gemini_request.cpp builds the request as a tree, gemini_request_doc.cpp writes it from a
// compact document).

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "proxy/converters/gemini/gemini_request.hpp"

namespace tallowby::proxy::converters::gemini {

// The text after the last ':' of a tool name (the whole name without one).
std::string_view tool_name_after_colon(std::string_view name);

// A stored turn's parts: the content itself when it is an array, else its "parts".
const json::Value* gemini_content_parts(const json::Value& content);
// The names of a stored turn's calls by id (those with an id Gemini issued).
void register_turn_tool_names(const ShadowTurn& turn, NameMap& names);
// The calls' signatures by id, over those already known.
void add_signatures(const std::vector<GeminiCallRecord>& calls, SignatureMap& signatures);

// The ids and names of an assistant message's tool_use blocks (each name also without the part
// up to its last ':').
struct ToolKeys {
  std::set<std::string> ids;
  std::set<std::string> names;
};
// The ids a stored turn's calls carry.
std::set<std::string> turn_id_set(const ShadowTurn& turn);
// The stored turn sent in place of one assistant message, as an index into the window: the one
// whose ids equal the message's, else the first with a call the message names, else (for a
// message without calls) the turn at its own place `k`; none once the choice was used.
std::optional<std::size_t> choose_stored_turn(const std::vector<SharedTurn>& window,
                                              const std::vector<std::set<std::string>>& id_sets,
                                              const std::vector<bool>& used,
                                              std::optional<std::size_t> k, const ToolKeys& keys);

// The parts of a tool result answering the call `name` (`id`): its function response, the
// content's media moved into it ("parts", `media_flag`) or after it, and a media marker where
// they went. Consumes `content` (none: an empty response).
void append_function_response(std::string name, const std::string& id, json::Value* content,
                              bool media_flag, std::vector<json::Value>& out);

}  // namespace tallowby::proxy::converters::gemini
