/*
 * Binds the universal provider record and its nested parts to their JSON member names. Each
 * record_desc overload builds its descriptor once, in a local static, and hands out a reference to
 * it. The provider's descriptor covers the app flags and the model settings as nested records,
 * which have descriptors of their own here.
 */
#include "models/universal_provider.hpp"

#include "models/record_impl.hpp"

namespace tallowby::models {

// The flags carry UseDefault, and their default in the struct is false, so an app is on only when
// its flag says so.
const RecordDesc<UniversalProviderApps>& record_desc(Tag<UniversalProviderApps>) {
  static const auto d = record<UniversalProviderApps>("UniversalProviderApps")
                            .field("claude", &UniversalProviderApps::claude, UseDefault{})
                            .field("codex", &UniversalProviderApps::codex, UseDefault{})
                            .field("gemini", &UniversalProviderApps::gemini, UseDefault{});
  return d;
}

// The quoted names are the JSON side and the member pointers the C++ side. Renaming a member
// leaves existing JSON readable, while changing a quoted name does not.
const RecordDesc<ClaudeModelConfig>& record_desc(Tag<ClaudeModelConfig>) {
  static const auto d = record<ClaudeModelConfig>("ClaudeModelConfig")
                            .field("model", &ClaudeModelConfig::model)
                            .field("haikuModel", &ClaudeModelConfig::haiku_model)
                            .field("sonnetModel", &ClaudeModelConfig::sonnet_model)
                            .field("opusModel", &ClaudeModelConfig::opus_model);
  return d;
}

// The reasoning effort is bound as plain optional text; no list of accepted values is applied
// here.
const RecordDesc<CodexModelConfig>& record_desc(Tag<CodexModelConfig>) {
  static const auto d = record<CodexModelConfig>("CodexModelConfig")
                            .field("model", &CodexModelConfig::model)
                            .field("reasoningEffort", &CodexModelConfig::reasoning_effort);
  return d;
}

const RecordDesc<GeminiModelConfig>& record_desc(Tag<GeminiModelConfig>) {
  static const auto d =
      record<GeminiModelConfig>("GeminiModelConfig").field("model", &GeminiModelConfig::model);
  return d;
}

// Each app's section is optional by itself, and nothing here ties it to the matching flag in
// UniversalProviderApps.
const RecordDesc<UniversalProviderModels>& record_desc(Tag<UniversalProviderModels>) {
  static const auto d = record<UniversalProviderModels>("UniversalProviderModels")
                            .field("claude", &UniversalProviderModels::claude)
                            .field("codex", &UniversalProviderModels::codex)
                            .field("gemini", &UniversalProviderModels::gemini);
  return d;
}

// The id, name, provider type, base URL and key are plain strings without a default marker,
// whereas the members from websiteUrl on are optionals. "models" has UseDefault, its default being
// a record with no section set. "apps" has no such marker even though the flags inside it do. A
// member added to the struct takes part in the JSON form only once it gets a line here.
const RecordDesc<UniversalProvider>& record_desc(Tag<UniversalProvider>) {
  static const auto d = record<UniversalProvider>("UniversalProvider")
                            .field("id", &UniversalProvider::id)
                            .field("name", &UniversalProvider::name)
                            .field("providerType", &UniversalProvider::provider_type)
                            .field("apps", &UniversalProvider::apps)
                            .field("baseUrl", &UniversalProvider::base_url)
                            .field("apiKey", &UniversalProvider::api_key)
                            .field("models", &UniversalProvider::models, UseDefault{})
                            .field("websiteUrl", &UniversalProvider::website_url)
                            .field("notes", &UniversalProvider::notes)
                            .field("icon", &UniversalProvider::icon)
                            .field("iconColor", &UniversalProvider::icon_color)
                            .field("meta", &UniversalProvider::meta)
                            .field("createdAt", &UniversalProvider::created_at)
                            .field("sortIndex", &UniversalProvider::sort_index);
  return d;
}

}  // namespace tallowby::models

TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::UniversalProviderApps);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::ClaudeModelConfig);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::CodexModelConfig);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::GeminiModelConfig);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::UniversalProviderModels);
TALLOWBY_RECORD_INSTANTIATE(::tallowby::models::UniversalProvider);
