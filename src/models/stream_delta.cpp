/*
 * Supplies the tables that tie JSON keys to the members of a streamed delta and its tool-call
 * parts. Each table is a function-local static, built on the first call and handed out by
 * reference afterwards. Delta holds DeltaToolCall, which holds DeltaFunction, so the tables nest
 * in the same way.
 */
#include "models/stream_delta.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

const RecordDesc<DeltaFunction>& record_desc(Tag<DeltaFunction>) {
  static const auto d = record<DeltaFunction>("DeltaFunction")
                            .field("name", &DeltaFunction::name, DefaultNone{})
                            .field("arguments", &DeltaFunction::arguments, DefaultNone{});
  return d;
}

const RecordDesc<DeltaToolCall>& record_desc(Tag<DeltaToolCall>) {
  // The index is a plain integer, so it is the one field here without DefaultNone, which goes with
  // the optional members.
  static const auto d = record<DeltaToolCall>("DeltaToolCall")
                            .field("index", &DeltaToolCall::index)
                            .field("id", &DeltaToolCall::id, DefaultNone{})
                            .field("type", &DeltaToolCall::type, DefaultNone{})
                            .field("function", &DeltaToolCall::function, DefaultNone{});
  return d;
}

const RecordDesc<Delta>& record_desc(Tag<Delta>) {
  static const auto d =
      record<Delta>("Delta")
          .field("content", &Delta::content, DefaultNone{})
          .field("reasoning", &Delta::reasoning, Alt{"reasoning_content"}, DefaultNone{})
          .field("tool_calls", &Delta::tool_calls, DefaultNone{});
  return d;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::DeltaFunction);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::DeltaToolCall);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::Delta);
