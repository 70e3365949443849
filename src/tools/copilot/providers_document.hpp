#pragma once
// The Copilot CLI's `providers.json` as the program changes it, without touching the disk: the
// checks of a card's settings and of the whole document (the CLI refuses to start on a file it
// does not accept), the entries a card writes, the merge that replaces only the card's own entry
// and models, and the conversion of cards saved as COPILOT_PROVIDER_* variables.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::tools::copilot {

// The longest provider id the CLI takes, in code points.
inline constexpr std::size_t kMaxProviderIdChars = 64;

// A card's settings, in either form: {"provider", "models", "reasoningEffort"} written into
// providers.json, or {"env"} handed to the CLI as environment variables.
Status validate_copilot_settings(std::string_view id, const json::Value& settings);
// The providers.json form only.
Status validate_copilot_byom(std::string_view id, const json::Value& settings);

// The entry the card writes: `name` = id, then the settings' `provider` keys (a `name` there
// ignored).
Result<json::Value> build_copilot_provider_entry(std::string_view id, const json::Value& settings);
// The model entries: `id`, `provider` = id, the other keys; a missing `maxPromptTokens` is
// filled in from the window and output limits when they imply one.
Result<json::Value> build_copilot_model_entries(std::string_view id, const json::Value& settings);

// "models[0].name" style path of the first string (or key) holding a control character.
std::optional<std::string> find_control_char_path(const json::Value& value);

// Checks every entry of a providers document; the `focus` provider (the one being written) also
// gets the strict key, limit and system-message rules.
Status validate_copilot_providers(const json::Value& document,
                                  const std::optional<std::string>& focus);

// The document with the card `id` written (`settings` given) or removed (null). `refuse_existing`
// refuses an entry of that name already in the file. Other entries and models stay in place; the
// card's models take the place of its first old model.
Result<json::Value> merge_copilot_provider(const json::Value& document, std::string_view id,
                                           const json::Value* settings, bool refuse_existing);

// An http or https URL with a host, split as written: "scheme://authority", the path, and the
// query and fragment; none for any other text.
struct HttpUrl {
  std::string origin;
  std::string path;
  std::string rest;
};
std::optional<HttpUrl> split_http_url(std::string_view url);

// The bytes the program writes: two-space pretty JSON and one line feed.
std::string render_copilot_providers(const json::Value& document);

// Settings saved as {"env": {COPILOT_PROVIDER_*...}} in the providers.json form; none when they
// already have a `provider` object or the variables name no base URL.
std::optional<json::Value> convert_copilot_env_settings(const json::Value& settings);

}  // namespace tallowby::tools::copilot
