#pragma once
// State only its issuing vendor can read, in a conversation sent to another provider: reasoning
// items and encrypted parts, compaction blobs, vendor item ids, bridged reasoning in Anthropic
// thinking blocks, server-tool blocks. Recognises an upstream's refusal of such state, removes
// or replaces it in a copy of the request so the failover loop can retry once, and builds the
// client error for a sub-agent task encrypted by another provider. Used by the failover loop and
// the response checks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "proxy/error.hpp"

namespace tallowby::proxy::forwarder {

enum class OpaqueStateKind : std::uint8_t { None, Rejected, ForeignCompaction };

struct OpaqueStateClass {
  OpaqueStateKind kind = OpaqueStateKind::None;
  bool strip_encrypted_state = false;
  bool replace_compaction = false;
  bool strip_item_ids = false;
};

struct OpaqueRepairReport {
  std::uint64_t reasoning_items_removed = 0;
  std::uint64_t compaction_items_replaced = 0;
  std::uint64_t encrypted_parts_replaced = 0;
  std::uint64_t item_ids_removed = 0;
  bool changed = false;
};

// "/error/message", "message", "error", "detail" of the parsed body, when strings.
std::vector<std::string> error_message_candidates(const json::Value* parsed);
bool mentions_foreign_resource(std::string_view candidate);
bool mentions_undecryptable_function_output(std::string_view body,
                                            const std::vector<std::string>& candidates);
bool is_opaque_state_rejection(std::string_view body, const json::Value* parsed,
                               const std::vector<std::string>& candidates,
                               const json::Value* request);

// `enabled`: the rectifier's master flag. `foreign`: a Codex provider off the official login.
OpaqueStateClass classify_opaque_state_error(bool enabled, const ProxyError& error,
                                             const json::Value* request, bool foreign);

// A Responses request (its `input`).
OpaqueRepairReport rectify_opaque_state_input(json::Value& body, const OpaqueStateClass& cls);
// An Anthropic Messages request (its `messages`).
OpaqueRepairReport rectify_opaque_state_messages(json::Value& body, const OpaqueStateClass& cls);

// Cleans the content arrays of an Anthropic "messages" array: bridged reasoning blocks go with
// `strip_reasoning`, server-tool blocks with `strip_server_tools`, each counted; a message whose
// non-empty content is emptied goes too. Anything that is not such a message stays as it is.
void strip_foreign_state_from_messages(json::Value& messages, bool strip_reasoning,
                                       bool strip_server_tools, std::uint64_t& reasoning_removed,
                                       std::uint64_t& foreign_ids_removed);

// Replaces each encrypted part of an array by "[encrypted content omitted]" text.
std::uint64_t omit_encrypted_parts(json::Value& value);
bool last_item_is_encrypted_agent_message(const json::Value& body);
bool input_has_opaque_state(const json::Value& body);
// A thinking block whose signature (or a redacted one whose data) carries a bridged reasoning
// item.
bool is_bridged_reasoning_block(const json::Value& block);

// The 400 for a sub-agent task this provider cannot decrypt.
ProxyError unreadable_agent_task_error();
std::string unreadable_agent_task_body();

}  // namespace tallowby::proxy::forwarder
