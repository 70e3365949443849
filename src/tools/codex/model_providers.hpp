#pragma once
// Judgements on the model providers of a config.toml text: is the program's official provider
// active, the removal of a `custom` entry that only re-declares OpenAI's own service, and
// whether the active provider (or the model) belongs to the vendors without web search.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tallowby::tools::codex {

// Whether the official provider is active: mode::codex_config_selects_official_provider.

// The text without [model_providers.custom] = {name "OpenAI", requires_openai_auth, websockets,
// responses} and its `model_provider = "custom"`; other texts come back unchanged.
Result<std::string> strip_legacy_openai_custom_provider(std::string_view text);
bool codex_provider_is_listed_vendor(std::string_view text);

// The last "/" segment of the trimmed, lower-cased model starts with a listed family.
bool is_listed_model_family(std::string_view model);

}  // namespace tallowby::tools::codex
