#include "models/hermes_config.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

const RecordDesc<HermesModelConfig>& record_desc(Tag<HermesModelConfig>) {
  using H = HermesModelConfig;
  static const auto d = record<H>("HermesModelConfig")
                            .field("default", &H::default_model)
                            .field("provider", &H::provider)
                            .field("base_url", &H::base_url)
                            .field("context_length", &H::context_length)
                            .field("max_tokens", &H::max_tokens)
                            .extras(&H::extra);
  return d;
}

const EnumDesc<MemoryKind>& enum_desc(Tag<MemoryKind>) {
  static const auto d = enumeration<MemoryKind>(
      "MemoryKind", {{MemoryKind::Memory, "memory"}, {MemoryKind::User, "user"}});
  return d;
}

std::string_view memory_file_name(MemoryKind kind) {
  return kind == MemoryKind::Memory ? "MEMORY.md" : "USER.md";
}

std::string_view memory_enabled_key(MemoryKind kind) {
  return kind == MemoryKind::Memory ? "memory_enabled" : "user_profile_enabled";
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::HermesModelConfig);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::MemoryKind);
