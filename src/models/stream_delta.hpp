#pragma once
// The pieces below `delta` of an OpenAI Chat Completions stream chunk: answer content,
// reasoning text and tool-call fragments. Read once per data line, never written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "models/record.hpp"

namespace tallowby::models {

struct DeltaFunction {
  std::optional<std::string> name;
  // A fragment of the argument text; not parsed here.
  std::optional<std::string> arguments;
  friend bool operator==(const DeltaFunction&, const DeltaFunction&) = default;
};
const RecordDesc<DeltaFunction>& record_desc(Tag<DeltaFunction>);

struct DeltaToolCall {
  std::uint64_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<DeltaFunction> function;
  friend bool operator==(const DeltaToolCall&, const DeltaToolCall&) = default;
};
const RecordDesc<DeltaToolCall>& record_desc(Tag<DeltaToolCall>);

struct Delta {
  // Any non-null value, held unchanged (usually a string).
  std::optional<json::Value> content;
  // Also read from `reasoning_content`.
  std::optional<std::string> reasoning;
  std::optional<std::vector<DeltaToolCall>> tool_calls;
  friend bool operator==(const Delta&, const Delta&) = default;
};
const RecordDesc<Delta>& record_desc(Tag<Delta>);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::DeltaFunction);
TALLOWBY_RECORD_EXTERN(::tallowby::models::DeltaToolCall);
TALLOWBY_RECORD_EXTERN(::tallowby::models::Delta);
