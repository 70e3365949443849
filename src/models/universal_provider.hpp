/*
 * Holds the provider's identity, connection data and display data in one record, with the target
 * apps and the models for each app as nested records. The app flags and the model sections are
 * independent, so either can be set without the other. The record_desc overloads at the end
 * connect these structs to the JSON reader.
 */
#pragma once
// A universal provider: one upstream service entered once and copied into several apps.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "models/provider_meta.hpp"
#include "models/record.hpp"

namespace tallowby::models {

// A newly made record selects no app until a flag is set.
struct UniversalProviderApps {
  bool claude = false;
  bool codex = false;
  bool gemini = false;
  friend bool operator==(const UniversalProviderApps&, const UniversalProviderApps&) = default;
};

// An unset model and an empty string are different values, also for operator==.
struct ClaudeModelConfig {
  std::optional<std::string> model;
  std::optional<std::string> haiku_model;
  std::optional<std::string> sonnet_model;
  std::optional<std::string> opus_model;
  friend bool operator==(const ClaudeModelConfig&, const ClaudeModelConfig&) = default;
};

struct CodexModelConfig {
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  friend bool operator==(const CodexModelConfig&, const CodexModelConfig&) = default;
};

struct GeminiModelConfig {
  std::optional<std::string> model;
  friend bool operator==(const GeminiModelConfig&, const GeminiModelConfig&) = default;
};

// A section that is present but has no model set is not equal to an absent section.
struct UniversalProviderModels {
  std::optional<ClaudeModelConfig> claude;
  std::optional<CodexModelConfig> codex;
  std::optional<GeminiModelConfig> gemini;
  friend bool operator==(const UniversalProviderModels&, const UniversalProviderModels&) = default;
};

// Equality compares every member, so two records that differ only in sort_index or created_at are
// unequal.
struct UniversalProvider {
  std::string id;
  std::string name;
  std::string provider_type;
  UniversalProviderApps apps;
  std::string base_url;
  // Held as plain text and part of the JSON form, so written records contain the key.
  std::string api_key;
  UniversalProviderModels models;
  std::optional<std::string> website_url;
  std::optional<std::string> notes;
  std::optional<std::string> icon;
  std::optional<std::string> icon_color;
  std::optional<ProviderMeta> meta;
  std::optional<std::int64_t> created_at;
  std::optional<Usize> sort_index;
  friend bool operator==(const UniversalProvider&, const UniversalProvider&) = default;
};

// The overloads are told apart by the Tag type alone; the definitions leave the argument unnamed
// and unused.
const RecordDesc<UniversalProviderApps>& record_desc(Tag<UniversalProviderApps>);
const RecordDesc<ClaudeModelConfig>& record_desc(Tag<ClaudeModelConfig>);
const RecordDesc<CodexModelConfig>& record_desc(Tag<CodexModelConfig>);
const RecordDesc<GeminiModelConfig>& record_desc(Tag<GeminiModelConfig>);
const RecordDesc<UniversalProviderModels>& record_desc(Tag<UniversalProviderModels>);
const RecordDesc<UniversalProvider>& record_desc(Tag<UniversalProvider>);

}  // namespace tallowby::models

TALLOWBY_RECORD_EXTERN(::tallowby::models::UniversalProviderApps);
TALLOWBY_RECORD_EXTERN(::tallowby::models::ClaudeModelConfig);
TALLOWBY_RECORD_EXTERN(::tallowby::models::CodexModelConfig);
TALLOWBY_RECORD_EXTERN(::tallowby::models::GeminiModelConfig);
TALLOWBY_RECORD_EXTERN(::tallowby::models::UniversalProviderModels);
TALLOWBY_RECORD_EXTERN(::tallowby::models::UniversalProvider);
