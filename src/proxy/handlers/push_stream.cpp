#include "proxy/handlers/push_stream.hpp"

#include "proxy/converters/responses_stream.hpp"

namespace tallowby::proxy::handlers {

ByteStream new_responses_to_anthropic_stream(ByteStream upstream,
                                             std::optional<std::string> tool_name,
                                             std::optional<std::uint64_t> max_uses) {
  return push_converted_stream(
      std::move(upstream),
      std::make_shared<converters::ResponsesToAnthropicStream>(std::move(tool_name), max_uses));
}

}  // namespace tallowby::proxy::handlers
