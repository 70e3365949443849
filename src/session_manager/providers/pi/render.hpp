#pragma once
// Renders the entries of a Pi-format file (Pi, Oh My Pi, OpenClaw) into session messages: the
// entry types (messages, compactions, branch summaries, custom messages, model and thinking
// level changes) and the chat messages by role, with references to the full texts on the
// entry's line. Tool results find their call through the state to give edits line counts.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "session_manager/model.hpp"

namespace tallowby::session_manager::providers {

struct PiRenderState {
  std::vector<SessionMessage> messages;
  // Tool-call id → (message index, block index) of its tool_call block.
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> tool_calls;
};

struct PiEntryLine {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

// Appends the entry's message when it renders to one.
void parse_pi_session_entry(PiRenderState& state, const json::Value& entry, PiEntryLine line,
                            const std::optional<std::string>& entry_id);
// The chat message of a "message" entry, or nothing for an unknown role.
std::optional<SessionMessage> render_pi_message(PiRenderState& state, const json::Value& message,
                                                PiEntryLine line, std::optional<std::int64_t> ts,
                                                const std::optional<std::string>& entry_id);
std::optional<ImageRef> pi_image_ref(const json::Value& part, PiEntryLine line,
                                     std::size_t part_index);
// Oh My Pi writes "model": "provider/id"; this splits it into "provider" and "modelId".
void normalize_omp_model_change(json::Value& entry);
// Numbers the turns and hands the messages over.
std::vector<SessionMessage> finish_pi_render_state(PiRenderState state);

}  // namespace tallowby::session_manager::providers
