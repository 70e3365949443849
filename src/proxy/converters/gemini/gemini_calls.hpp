#pragma once
// Gemini function calls as the answer converters and the shadow store hold them: the call
// record read from a part, the ids made up for calls that came without one, and the repair of
// arguments whose shape does not fit the client's tool schema.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "proxy/json_list.hpp"

namespace tallowby::proxy::converters::gemini {

inline constexpr std::string_view kSyntheticIdPrefix = "gemini_synth_";

struct GeminiCallRecord {
  std::string name;
  std::optional<std::string> id;  // never the empty text
  std::optional<std::string> thought_signature;
  json::Value args = json::Value::object();
  // The args as compact text, where a stream holds them so (`args` is then left as it is);
  // empty otherwise. `args_text_bytes`: what approximate_json_bytes tells of the args it holds.
  std::string args_text;
  std::uint64_t args_text_bytes = 0;
};

// Makes the id of a call that arrived without one.
using CallIdSource = std::function<std::string()>;

// "gemini_synth_" and the 32 hex digits of a random version-4 UUID.
std::string synthetic_tool_call_id();
bool is_synthetic_call_id(std::string_view id);
// `source` when set, else synthetic_tool_call_id.
std::string next_call_id(const CallIdSource& source);

// The part's call as a record, with an id from `ids` when the call has none; none for a part
// without "functionCall".
std::optional<GeminiCallRecord> call_record_from_part(const json::Value& part,
                                                      const CallIdSource& ids = {});
// The same, leaving the id empty when the call has none (the stream assigns ids on merging).
std::optional<GeminiCallRecord> stream_call_record_from_part(const json::Value& part);
// The same record with the part's args moved into it (the part is left with null args): the
// stream has no further use for them, and they may be large.
std::optional<GeminiCallRecord> take_stream_call_record(json::Value& part);

// Moves arguments into the names the client's schema declares: "name" to a missing "skill",
// members wrapped in "parameters" up one level, and the one unknown member to the first
// missing required name.
void rectify_gemini_tool_args(json::Value& parts, const ToolSchemaIndex* index);
// The compact text of a call's `args` (a member of the object `call`, read from a compact
// document), repaired as rectify_gemini_tool_args repairs them: only a repaired call is built
// as a value. `accounted` is set to approximate_json_bytes of the args written. `size_hint`:
// about the size of the text, when known (json::dump_compact's hint).
std::string rectified_args_text(const json::Node& call, const json::Node& args,
                                const ToolSchemaIndex* index, std::uint64_t& accounted,
                                std::size_t size_hint = 0);

// The thought signature beside a part's call or text: "thoughtSignature", else
// "thought_signature"; a present "thoughtSignature" of another type hides the other.
const json::Value* part_signature_member(const json::Value& part);

}  // namespace tallowby::proxy::converters::gemini
