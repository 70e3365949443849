#pragma once
// Token usage reported by an OpenAI-compatible Chat Completions stream. Every vendor form
// of cached-prompt tokens keeps its own field; choosing between them is the caller's.

#include <cstdint>
#include <optional>

#include "models/record.hpp"

namespace tallowby::models {

struct PromptTokensDetails {
  std::uint32_t cached_tokens = 0;
  std::uint32_t cache_write_tokens = 0;
  friend bool operator==(const PromptTokensDetails&, const PromptTokensDetails&) = default;
};
const RecordDesc<PromptTokensDetails>& record_desc(Tag<PromptTokensDetails>);

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::optional<PromptTokensDetails> prompt_tokens_details;
  // Absent and a present 0 differ: a present 0 overrides the nested write count.
  std::optional<std::uint32_t> cache_read_input_tokens;
  std::optional<std::uint32_t> cache_creation_input_tokens;
  std::optional<std::uint32_t> prompt_cache_hit_tokens;
  friend bool operator==(const Usage&, const Usage&) = default;
};
const RecordDesc<Usage>& record_desc(Tag<Usage>);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::PromptTokensDetails);
TALLOWBY_RECORD_EXTERN(::tallowby::models::Usage);
