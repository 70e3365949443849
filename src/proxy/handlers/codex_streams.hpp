#pragma once
// The byte-stream faces of the Codex stream converters: a Chat Completions event stream turned
// into Responses events, and a Responses stream of an emulated compaction turn whose final
// answer becomes a compaction item. Each poll yields the complete events ready by then, in one
// chunk. Internal to the Responses handler.

#include "proxy/converters/codex_chat_tools.hpp"
#include "proxy/response_processor.hpp"
#include "proxy/upstream_body.hpp"

namespace tallowby::proxy::handlers {

// Never yields an error item: every failure, a transport error included, is a response.failed
// event, after which the stream ends.
ByteStream chat_to_responses_byte_stream(ByteStream upstream, converters::ToolContext tools);

// Upstream errors (and an event above the SSE limit) are passed on as errors, and end it.
ByteStream compaction_event_stream(ByteStream upstream);

// The stream-end recorders of the handler's streamed answers, which write no row for a stream
// without usage: the Responses streams, and the answers built from Anthropic events.
extern const EmptyUsageSkip kResponsesStreamRecorder;
extern const EmptyUsageSkip kAnthropicStreamRecorder;

}  // namespace tallowby::proxy::handlers
