#include "models/chat_usage.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

const RecordDesc<PromptTokensDetails>& record_desc(Tag<PromptTokensDetails>) {
  using D = PromptTokensDetails;
  static const auto d = record<D>("PromptTokensDetails")
                            .field("cached_tokens", &D::cached_tokens, UseDefault{})
                            .field("cache_write_tokens", &D::cache_write_tokens, UseDefault{});
  return d;
}

const RecordDesc<Usage>& record_desc(Tag<Usage>) {
  using U = Usage;
  static const auto d =
      record<U>("Usage")
          .field("prompt_tokens", &U::prompt_tokens, UseDefault{})
          .field("completion_tokens", &U::completion_tokens, UseDefault{})
          .field("prompt_tokens_details", &U::prompt_tokens_details, DefaultNone{})
          .field("cache_read_input_tokens", &U::cache_read_input_tokens, DefaultNone{})
          .field("cache_creation_input_tokens", &U::cache_creation_input_tokens, DefaultNone{})
          .field("prompt_cache_hit_tokens", &U::prompt_cache_hit_tokens, DefaultNone{});
  return d;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::PromptTokensDetails);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::Usage);
