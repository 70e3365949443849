#pragma once
// The checks every add and update of a provider card runs before the row is stored: the billing
// multiplier, the custom icon, the settings shape the tool's writer can turn into files (the
// tool-specific parts through the tool record's `check_shape`), and the usage script's query
// interval; with the normalisations that go with them and the MCode provider check. The provider
// service, the editors' saves and the keyed tools' writers call them. No lock, no file access
// beyond what a tool's own check does.

#include <optional>

#include "core/json.hpp"
#include "core/result.hpp"
#include "models/app_type.hpp"
#include "models/provider.hpp"
#include "tools/tool_writers.hpp"

namespace tallowby::services::provider {

// The check run before every add and update; the first failure is answered. `writers` is the
// tool's record (may be null): its `check_shape`, when set, runs after this module's own rule.
Status validate_provider_settings(models::AppType app, const models::Provider& provider,
                                  const tools::ToolWriters* writers);

// A plain add's preparation: Claude model keys, the settings check, the usage script's
// redundant credentials; Claude, Codex and Gemini cards get a meta with `commonConfigEnabled`.
Status prepare_new_provider(models::AppType app, models::Provider& provider,
                            const tools::ToolWriters* writers);

// Claude only: the model-key normalisation of `env`, applied when it changes something.
void normalize_claude_model_keys(models::AppType app, models::Provider& provider);
// Brings a Claude settings object's model keys to the current names: the default haiku, sonnet
// and opus keys are filled from the older ones when absent, the small-fast key is removed.
// Answers whether anything changed.
bool normalise_claude_model_keys(json::Value& settings);

// A usage script (not of the "token_plan" template) loses `apiKey` and `baseUrl` when they are
// blank or equal to the card's own key and endpoint.
void drop_redundant_usage_credentials(models::AppType app, models::Provider& provider,
                                      const tools::ToolWriters* writers);

// The MCode card's key, API format, endpoint, key and models (InvalidInput errors).
Status validate_mcode_provider(std::string_view key, const json::Value& settings);

// The localised shape errors of Codex and Grok Build cards, for the editors' saves.
Result<const json::Value*> require_codex_settings_object(const json::Value* settings);
Result<const json::Value*> require_grokbuild_settings_object(const json::Value* settings);
Result<std::string> require_grokbuild_config_text(const json::Value* config);
Result<const json::Value*> require_codex_auth(const json::Value* auth,
                                              const models::Provider& provider);

// A card of the vendor's own sign-in (category "official").
bool is_official(const models::Provider& provider);
// An official card, or settings without a JSON object under "provider" (a Copilot card that
// does not bring its own model).
bool lacks_provider_object(const models::Provider& provider);

}  // namespace tallowby::services::provider
