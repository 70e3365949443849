#pragma once
// Replays the step records of a Kimi Code event log (wire.jsonl) to learn, per assistant
// message id, the model that produced it and how long its LLM step took. The session reader
// and the usage import feed every record of a log to one state, in log order.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/json.hpp"
#include "core/json_members.hpp"

namespace tallowby::tools::kimi {

struct KimiStep {
  std::optional<std::int64_t> request_time;
  std::optional<std::int64_t> last_content_time;
  std::string uuid;
  std::optional<std::string> turn_step;
  std::optional<std::string> model;
  bool tool_call = false;
};

struct KimiMessageTiming {
  std::optional<std::int64_t> first_token_latency;
  std::optional<std::int64_t> request_time;
  std::optional<std::string> model;
  std::int64_t duration = 0;  // 0: none
  friend bool operator==(const KimiMessageTiming&, const KimiMessageTiming&) = default;
};

struct KimiWireState {
  std::optional<KimiStep> open_step;
  std::optional<std::string> agent_id;  // none: "main"
  std::unordered_map<std::string, KimiMessageTiming> timings;
};

using json::json_epoch_number_ms;
// A number from 0 to 3,600,000, rounded half away from zero.
std::optional<std::int64_t> kimi_latency_ms(const json::Value* v);
// A non-blank string other than "agent-loop" and "unknown", untrimmed.
std::optional<std::string> kimi_model_name(const json::Value* v);

// The reading state of a sub-agent's log, before its first record.
KimiWireState new_kimi_agent_state(std::string agent_id);

void parse_kimi_wire_event(KimiWireState& state, const json::Value& record);
std::optional<KimiMessageTiming> find_kimi_message_timing(const KimiWireState& state,
                                                          const json::Value& meta);
std::optional<std::string> kimi_message_model(const KimiWireState& state, const json::Value& meta);

}  // namespace tallowby::tools::kimi
