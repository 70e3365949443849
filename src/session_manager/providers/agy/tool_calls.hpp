#pragma once
// Antigravity's tool calls (elements of an assistant record's "tool_calls") as tool_call blocks
// titled from their CamelCase and snake_case arguments, the queue of calls waiting for their
// results, which later record answers the front call, and the result block with its status
// and exit code.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "session_manager/model.hpp"
#include "tools/antigravity/sessions.hpp"

namespace tallowby::session_manager::providers::agy {

struct PendingToolCall {
  std::string id;
  std::string name;
  std::optional<std::string> label;  // invoke_subagent calls only
};

struct AgyToolState {
  std::deque<PendingToolCall> pending;
  std::map<std::string, std::string> labels;  // sub-agent conversation id -> label
};

MessageBlock agy_tool_call(const json::Value& call, std::size_t index,
                           const tools::antigravity::AgyTranscriptRecord& record,
                           AgyToolState& state);
// Whether the record answers the front pending call (a GENERIC record always does).
bool agy_record_is_result(const json::Value& record, const AgyToolState& state);
MessageBlock agy_tool_result(const tools::antigravity::AgyTranscriptRecord& record,
                             const std::optional<PendingToolCall>& call, AgyToolState& state);
// The exit code a run_command output reports in its first 12 lines ("Created At:" outputs).
std::optional<std::int32_t> agy_output_exit_code(std::string_view output);
// Image blocks of the record's "media" array.
std::vector<ImageRef> agy_media_images(const tools::antigravity::AgyTranscriptRecord& record);

}  // namespace tallowby::session_manager::providers::agy
