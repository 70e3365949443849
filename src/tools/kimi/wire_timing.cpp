/*
 * Builds a table of model and timing by message id from log records fed one at a time, in order. A
 * step.begin event opens the state's single step, an llm.request record stamps it with model and
 * start time, content and tool events refine it, and step.end closes it into the table. Requests,
 * content and tool calls that arrive with no open step are ignored, so feeding records out of
 * order loses data. The lookups only read the table and so know just the steps closed so far.
 */
#include "tools/kimi/wire_timing.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/json_members.hpp"
#include "core/unicode.hpp"

namespace tallowby::tools::kimi {

namespace {

constexpr std::int64_t kMaxSpanMs = 3600000;

bool in_duration_range(std::int64_t ms) { return ms >= 100 && ms <= kMaxSpanMs; }

std::string string_or_empty(const json::Value& obj, std::string_view key) {
  const auto* s = obj.is_object() ? json::find_string(obj, key) : nullptr;
  return s ? *s : std::string();
}

// The open step is taken out of the state before any check, so an end without a message id still
// discards it. With no open step a blank one stands in, and the event's own latencies can still
// give a duration.
void close_step(KimiWireState& state, const json::Value& record, const json::Value& event) {
  KimiStep step = state.open_step.value_or(KimiStep{});
  state.open_step.reset();
  const auto* message_id = json::find_string(event, "messageId");
  if (message_id == nullptr || message_id->empty()) {
    return;
  }
  const auto latency = kimi_latency_ms(json::find_member(event, "llmFirstTokenLatencyMs"));
  const auto stream = kimi_latency_ms(json::find_member(event, "llmStreamDurationMs"));
  std::optional<std::int64_t> content_time = step.last_content_time;
  // The end record's time stands in for a missing content time only if no tool was called. After a
  // tool call without content, only the reported latencies can give a duration.
  if (!content_time && !step.tool_call) {
    content_time = json_epoch_number_ms(json::find_member(record, "time"));
  }
  std::int64_t duration = 0;
  // Reported latencies win over timestamps: 800 and 4200 give 5000. Each may reach the maximum
  // alone, so the sum is checked again.
  if (latency && stream && in_duration_range(*latency + *stream)) {
    duration = *latency + *stream;
  } else if (content_time && step.request_time &&
             in_duration_range(*content_time - *step.request_time)) {
    duration = *content_time - *step.request_time;
  }
  // Creates the entry even if nothing else is known. When a message id comes again, only values
  // known this time replace the stored ones.
  auto& entry = state.timings[*message_id];
  if (step.model) {
    entry.model = step.model;
  }
  if (step.request_time) {
    entry.request_time = step.request_time;
  }
  if (duration > 0) {
    entry.duration = duration;
    if (latency && *latency <= duration) {
      entry.first_token_latency = latency;
    } else if (entry.first_token_latency && *entry.first_token_latency > duration) {
      entry.first_token_latency.reset();
    }
  }
}

void loop_event(KimiWireState& state, const json::Value& record, const json::Value& event) {
  const auto type = string_or_empty(event, "type");
  if (type == "step.begin") {
    state.open_step.reset();
    const auto* uuid = json::find_string(event, "uuid");
    if (uuid == nullptr) {
      return;
    }
    KimiStep step;
    step.uuid = *uuid;
    const auto* turn = json::find_string(event, "turnId");
    const auto number = json::non_negative_integer(json::find_member(event, "step"));
    if (turn != nullptr && number) {
      // Turn id "3" and step 2 give "3.2", the form compared with a request's turnStep.
      step.turn_step = fmt::format("{}.{}", *turn, *number);
    }
    state.open_step = std::move(step);
  } else if (type == "step.end") {
    const auto* uuid = json::find_string(event, "uuid");
    // An end for another step leaves the open one untouched; with none open, the end goes through.
    if (state.open_step && (uuid == nullptr || *uuid != state.open_step->uuid)) {
      return;
    }
    close_step(state, record, event);
  } else if (type == "tool.call" || type == "content.part") {
    const auto* step_uuid = json::find_string(event, "stepUuid");
    if (!state.open_step || step_uuid == nullptr || *step_uuid != state.open_step->uuid) {
      return;
    }
    if (type == "tool.call") {
      state.open_step->tool_call = true;
    } else if (auto t = json_epoch_number_ms(json::find_member(record, "time"))) {
      auto& last = state.open_step->last_content_time;
      last = last ? std::max(*last, *t) : *t;
    }
  }
}

}  // namespace

std::optional<std::int64_t> kimi_latency_ms(const json::Value* v) {
  if (v == nullptr || !v->is_number()) {
    return std::nullopt;
  }
  const double d = v->get<double>();
  // Written as a negated range so that NaN is rejected too, before the cast.
  if (!(d >= 0 && d <= static_cast<double>(kMaxSpanMs))) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(std::round(d));
}

std::optional<std::string> kimi_model_name(const json::Value* v) {
  if (v == nullptr || !v->is_string()) {
    return std::nullopt;
  }
  const auto& s = v->get_ref<const std::string&>();
  if (core::trim_white_space(s).empty() || s == "agent-loop" || s == "unknown") {
    return std::nullopt;
  }
  return s;
}

void parse_kimi_wire_event(KimiWireState& state, const json::Value& record) {
  if (!record.is_object()) {
    return;
  }
  // A record without an agentId is accepted by whichever state it is fed to.
  if (const auto* agent = json::find_string(record, "agentId");
      agent != nullptr && *agent != state.agent_id.value_or("main")) {
    return;
  }
  const auto* type = json::find_string(record, "type");
  if (type == nullptr) {
    return;
  }
  if (*type == "llm.request") {
    const auto* kind = json::find_string(record, "kind");
    if ((kind != nullptr && *kind != "loop") || !state.open_step) {
      return;
    }
    const auto* turn_step = json::find_string(record, "turnStep");
    if (state.open_step->turn_step && turn_step != nullptr &&
        *turn_step != *state.open_step->turn_step) {
      return;
    }
    // A repeated request in the same step starts it afresh, so the duration runs from the latest
    // request and earlier content no longer counts.
    state.open_step->model = kimi_model_name(json::find_member(record, "model"));
    state.open_step->request_time = json_epoch_number_ms(json::find_member(record, "time"));
    state.open_step->last_content_time.reset();
    state.open_step->tool_call = false;
  } else if (*type == "agent.switched" || *type == "agent.turn.started") {
    state.open_step.reset();
  } else if (*type == "context.append_loop_event") {
    const auto* event = json::find_member(record, "event");
    if (event != nullptr && event->is_object()) {
      loop_event(state, record, *event);
    }
  }
}

KimiWireState new_kimi_agent_state(std::string agent_id) {
  KimiWireState state;
  state.agent_id = std::move(agent_id);
  return state;
}

std::optional<KimiMessageTiming> find_kimi_message_timing(const KimiWireState& state,
                                                          const json::Value& meta) {
  const auto* id = meta.is_object() ? json::find_string(meta, "messageId") : nullptr;
  if (id == nullptr) {
    return std::nullopt;
  }
  const auto at = state.timings.find(*id);
  if (at == state.timings.end()) {
    return std::nullopt;
  }
  return at->second;
}

std::optional<std::string> kimi_message_model(const KimiWireState& state, const json::Value& meta) {
  if (auto timing = find_kimi_message_timing(state, meta); timing && timing->model) {
    return timing->model;
  }
  const auto* model = meta.is_object() ? json::find_member(meta, "model") : nullptr;
  if (model == nullptr || !model->is_object()) {
    return std::nullopt;
  }
  return kimi_model_name(json::find_member(*model, "model"));
}

}  // namespace tallowby::tools::kimi
