#include "models/prompt_record.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

const RecordDesc<Prompt>& record_desc(Tag<Prompt>) {
  static const auto d = record<Prompt>("Prompt")
                            .field("id", &Prompt::id)
                            .field("name", &Prompt::name)
                            .field("content", &Prompt::content)
                            .field("description", &Prompt::description)
                            .field("enabled", &Prompt::enabled, UseDefault{})
                            .field("createdAt", &Prompt::created_at)
                            .field("updatedAt", &Prompt::updated_at);
  return d;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::Prompt);
