#pragma once
// Hermes configuration pieces: the `model` section of config.yaml (read as JSON after the
// YAML is parsed) and the names of Hermes' two memory files.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "models/record.hpp"

namespace tallowby::models {

struct HermesModelConfig {
  std::optional<std::string> default_model;  // key "default"
  std::optional<std::string> provider;
  std::optional<std::string> base_url;
  std::optional<std::uint64_t> context_length;
  std::optional<std::uint64_t> max_tokens;
  std::map<std::string, json::Value> extra;
  friend bool operator==(const HermesModelConfig&, const HermesModelConfig&) = default;
};
const RecordDesc<HermesModelConfig>& record_desc(Tag<HermesModelConfig>);

enum class MemoryKind : std::uint8_t { Memory, User };
const EnumDesc<MemoryKind>& enum_desc(Tag<MemoryKind>);

// "MEMORY.md" / "USER.md" in the memories directory of the Hermes home.
std::string_view memory_file_name(MemoryKind kind);
// The switch in config.yaml's `memory` section: "memory_enabled" / "user_profile_enabled".
std::string_view memory_enabled_key(MemoryKind kind);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::HermesModelConfig);
TALLOWBY_RECORD_EXTERN(::tallowby::models::MemoryKind);
