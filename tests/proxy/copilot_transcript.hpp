#pragma once
// A Copilot Responses stream as Copilot sends it, naming its one message item "A", then "B",
// then "C": the transcript the stream repair must bring back to one id.

#include <string_view>

namespace tallowby::proxy::testing {

inline constexpr std::string_view kCopilotDivergingIds =
    "data: {\"type\":\"response.created\",\"response\":{\"id\":\"r1\",\"output\":[]}}\n\n"
    "data: {\"type\":\"response.output_item.added\",\"output_index\":0,\"item\":{\"id\":\"A\","
    "\"type\":\"message\",\"role\":\"assistant\",\"content\":[]}}\n\n"
    "data: {\"type\":\"response.output_text.delta\",\"output_index\":0,\"content_index\":0,"
    "\"item_id\":\"B\",\"delta\":\"hi\"}\n\n"
    "data: {\"type\":\"response.output_item.done\",\"output_index\":0,\"item\":{\"id\":\"C\","
    "\"type\":\"message\",\"role\":\"assistant\",\"content\":[{\"type\":\"output_text\","
    "\"text\":\"hi\"}]}}\n\n"
    "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"r1\",\"status\":\"completed\","
    "\"output\":[{\"id\":\"C\",\"type\":\"message\",\"role\":\"assistant\",\"content\":[]}],"
    "\"usage\":{\"input_tokens\":1,\"output_tokens\":1,\"total_tokens\":2}}}\n\n";

}  // namespace tallowby::proxy::testing
