#pragma once
// Kimi Code's config.toml: where it lies, its reading into an ordered JSON tree, the checks of a
// provider card's settings, the pure provider change with its default-model, secondary-model,
// ownership and sign-in guards, the writer that applies only the differing entries to the
// lossless TOML text, and the operations that run it under the Kimi lock inside a guarded write
// (provider edits, add to live, switch, the sign-in provider). Callers: this tool's writer
// record, the provider service and the Kimi account and sign-in code.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tallowby::tools::kimi {

namespace fs = std::filesystem;

inline constexpr std::string_view kManagedProvider = "managed:kimi-code";

// ---- files ----------------------------------------------------------------------------------

// The override; else KIMI_CODE_HOME when set and not empty (untrimmed); else <home>/.kimi-code.
fs::path kimi_code_home(const fs::path& home, const std::optional<fs::path>& dir_override);
fs::path config_path(const fs::path& kimi_home);
// The whole file as an ordered JSON object ({} for a missing file). Io for any other read
// failure; Config "Invalid Kimi Code TOML configuration"; Config "Kimi Code providers and models
// must be objects".
Result<json::Value> read_config(const fs::path& path);

// ---- validation -----------------------------------------------------------------------------

// InvalidInput with the first failing rule's text.
Status validate_provider_settings(std::string_view key, const json::Value& settings);
bool env_lacks_api_key(const json::Value* env);

// ---- the pure provider change ---------------------------------------------------------------

// `settings` none: remove. Refusals are InvalidInput.
Result<json::Value> update_provider_document(const json::Value& doc, const std::string& key,
                                             const json::Value* settings, bool add_only);
void remove_models_of_provider(json::Value& models, std::string_view key);
// update_provider_document with the sign-in protection: a signed-in provider keeps its entry,
// and removing one points services that used its credential at managed:kimi-code's.
Result<json::Value> apply_provider_change(const json::Value& doc, const std::string& key,
                                          const json::Value* settings, bool add_only);
void repoint_services_oauth(const json::Value& old_doc, json::Value& new_doc,
                            const std::string& key);

// ---- writer ---------------------------------------------------------------------------------

// Applies the entries of providers/models/services and default_model that differ between `old`
// and `next` to the file's current text and writes it. Only a missing file reads as empty: any
// other read failure is Io and nothing is written.
Status write_config(const fs::path& path, const json::Value& old_doc, const json::Value& next);

// ---- operations -----------------------------------------------------------------------------

// The entries of `models` that belong to `key`, in table order.
json::Value models_of_provider(const json::Value* models, std::string_view key);
json::Value provider_snapshot(const json::Value* models, std::string_view key,
                              const json::Value& entry);
// Provider key -> {provider, models}, in file order.
Result<json::Value> read_live_providers(const fs::path& path);
std::optional<std::string> default_model_provider(const json::Value& doc);
Status select_default_model(json::Value& doc, std::string_view key);

// The file step of a provider edit (the caller holds the Kimi lock): read, change, write when the
// document changed.
Status edit_config(const fs::path& path, const std::string& key, const json::Value* settings,
                   bool add_only);

using DatabaseStep = std::function<Status()>;
// Under the Kimi lock, a guarded write whose file step is `edit_config` and whose second step is
// `database_step`; a failing second step puts the file back unless it changed meanwhile.
Status guarded_edit(const fs::path& path, const std::string& key, const json::Value* settings,
                    bool add_only, const DatabaseStep& database_step);
// The file's entry wins over `settings` when the key is already there.
Status add_provider_to_live(const fs::path& path, const std::string& key,
                            const json::Value& settings, const DatabaseStep& database_step);
// Makes `key` current through default_model; `save_card` receives what the file now holds for
// the provider ({provider, models}).
Status switch_provider(const fs::path& path, const std::string& key, const json::Value& settings,
                       const std::function<Status(const json::Value& snapshot)>& save_card);

// ---- sign-in provider -----------------------------------------------------------------------

struct SigninProvider {
  std::string key;
  std::string base_url;
  json::Value oauth;  // the provider's `oauth` table
  std::vector<std::pair<std::string, json::Value>> models;
  fs::path credential_path;
  std::string credential_bytes;
};
// Writes the signed-in provider, its models, the two services and a working default model, then
// the credential file (0600); a failing credential write puts config.toml back.
Status upsert_signin_provider(const fs::path& kimi_home, const SigninProvider& signin);

}  // namespace tallowby::tools::kimi
