#pragma once
// Gemini CLI's configuration: its folder with `.env` (API key, endpoint, model) and
// `settings.json`; the `.env` reader; the check and selection of the part of a provider that
// goes into those files (variables, `security.auth.selectedType`, `model.name`), and the patch
// plans and contract form built from a selection. Nothing here writes a file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "live/env_edit.hpp"
#include "live/json_edit.hpp"

namespace tallowby::models {
struct Provider;
}

namespace tallowby::tools::gemini {

using Path = std::filesystem::path;

// The `geminiConfigDir` override, else "<home>/.gemini".
Path gemini_config_dir(const Path& home);
Path gemini_env_path(const Path& home);
Path gemini_settings_path(const Path& home);

// Variables in order of first appearance; a later line of a name replaces the value.
using EnvVars = std::vector<std::pair<std::string, std::string>>;

// The variables of a `.env` text (comments, "export ", quotes, a trailing "#" comment).
EnvVars parse_gemini_env(std::string_view text);
// The variables of the `.env` file: empty when it does not exist; Io naming the file when it
// cannot be read (a permission error is not a missing file) or is not UTF-8.
Result<EnvVars> read_gemini_env(const Path& path);
// {"env": {name: value, ...}} in the variables' order.
json::Value gemini_env_to_json(const EnvVars& vars);

// Provider-owned `.env` names: "GOOGLE_*" and the Gemini key, model, endpoint and auth names.
bool is_gemini_provider_env_key(std::string_view name);

// After the shape check (mode::validate_gemini_env_config), a settingsConfig with text entries
// under env must carry GEMINI_API_KEY, GOOGLE_API_KEY or GOOGLE_GENAI_USE_VERTEXAI.
Status require_gemini_api_key(const json::Value& settings_config);
// Google's own sign-in card: the metadata marker "google-official" or the name "google" /
// "google ..." (ASCII case ignored).
bool is_google_official_gemini(const models::Provider& provider);

// What a provider owns of Gemini CLI's files.
struct GeminiAuthSelection {
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<json::Value> model;          // at /config/model/name, null counting as absent
  std::optional<std::string> selected_type;  // "oauth-personal" or "gemini-api-key"
  friend bool operator==(const GeminiAuthSelection&, const GeminiAuthSelection&) = default;
};

// The first entry named exactly "GEMINI_MODEL", as a copy.
std::optional<std::pair<std::string, std::string>> find_gemini_model_entry(
    const std::vector<std::pair<std::string, std::string>>& env);

inline constexpr std::string_view kGeminiOauthPersonal = "oauth-personal";
inline constexpr std::string_view kGeminiApiKeyAuth = "gemini-api-key";

GeminiAuthSelection gemini_auth_mode(const json::Value& settings_config, bool official);
// The shape check, then the official selection for the official and Google sign-in cards, else
// the key check and the API-key selection.
Result<GeminiAuthSelection> validated_gemini_auth_selection(const models::Provider& provider);
// The selection the proxy takeover writes: GEMINI_MODEL kept, then the base URL and the key.
GeminiAuthSelection gemini_base_url_env(const GeminiAuthSelection& selection,
                                        std::string_view base_url, std::string_view api_key);

// Sets the selection's variables and drops every other provider-owned line.
live::EnvPatch gemini_env_plan(const GeminiAuthSelection& selection);
// Sets or removes `security.auth.selectedType` and `model.name`; nothing else.
live::JsonPatchSet gemini_settings_plan(const GeminiAuthSelection& selection);
// {"env": {...}, "selectedType": text or null, "modelName": value or null}
json::Value gemini_selection_contract(const GeminiAuthSelection& selection);

}  // namespace tallowby::tools::gemini
